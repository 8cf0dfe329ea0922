// The background pictures the inspector offers: a wallpaper, which the core copies into the project,
// or a picture the user chooses, copied into the project's "backgrounds" folder here. The edit then
// names the copy by its path inside the project; a failure is told in the editor's note.
import { useState } from "preact/hooks";
import { call } from "../../lib/commands";
import { dialog, fs } from "../../lib/shell";
import type { WallpaperEntry } from "../../lib/types";
import { errorText } from "../../lib/bridge";
import type { EditorStore } from "./editor-store";
import { join } from "./project-load";

export function useBackgroundPicks(projectPath: string, store: EditorStore) {
  // What is being fetched ("wallpaper" while the core copies one), for the inspector to wait on.
  const [busy, setBusy] = useState<string | null>(null);

  const pickWallpaper = async (w: WallpaperEntry) => {
    setBusy("wallpaper");
    try {
      const rel = await call("apply_project_wallpaper", { projectPath, wallpaperName: w.name });
      store.setBackground("wallpaper", rel);
    } catch (e) {
      store.tell(`The wallpaper could not be used: ${errorText(e)}`);
    } finally {
      setBusy(null);
    }
  };

  const pickImage = async () => {
    try {
      const picked = await dialog.open({ title: "Choose a background picture", filters: [{ name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp"] }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const name = path.split("/").pop() ?? "background";
      const safe = `image-${Date.now()}-${name.replace(/[^A-Za-z0-9._-]+/g, "_")}`;
      await fs.mkdir(join(projectPath, "backgrounds"), { recursive: true }).catch(() => {});
      const bytes = await call("read_file", { path });
      await call("write_file", { path: join(projectPath, `backgrounds/${safe}`), data: bytes });
      store.setBackground("image", `backgrounds/${safe}`);
    } catch (e) {
      store.tell(`The picture could not be used: ${errorText(e)}`);
    }
  };

  return { busy, pickWallpaper, pickImage };
}
