// Builds the page into stable file names (no hashes): the program embeds the output and serves it
// from memory, and the gui tests import the page's bridge by its path.
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari15",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      input: { main: "index.html", client: "src/lib/bridge.ts" },
      preserveEntrySignatures: "allow-extension",
      output: {
        entryFileNames: "src/[name].js",
        chunkFileNames: "src/[name].js",
        assetFileNames: (info) => (info.names?.[0]?.endsWith(".css") ? "src/style.css" : "src/[name][extname]"),
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
