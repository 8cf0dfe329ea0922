// A tus server on the loopback interface for the upload tests.
//
//   node server.mjs --dir DIR [--port N] [--log FILE]
//
// Uploads are stored in DIR (a restarted server on the same DIR and port continues them). Once
// listening it prints "listening PORT" on stdout. Every request it receives is appended to the log
// file as one line: "METHOD PATH OFFSET LENGTH" (the Upload-Offset and Content-Length headers, "-"
// when absent), written before the request is handled.
import fs from "node:fs";
import http from "node:http";
import { Server } from "@tus/server";
import { FileStore } from "@tus/file-store";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const dir = option("dir");
if (!dir) {
  console.error("usage: server.mjs --dir DIR [--port N] [--log FILE]");
  process.exit(2);
}
const port = Number(option("port", "0"));
const log = option("log");

const tus = new Server({ path: "/files", datastore: new FileStore({ directory: dir }) });

const server = http.createServer((req, res) => {
  if (log) {
    const h = (k) => req.headers[k] ?? "-";
    fs.appendFileSync(log, `${req.method} ${req.url} ${h("upload-offset")} ${h("content-length")}\n`);
  }
  tus.handle(req, res);
});
server.listen({ host: "127.0.0.1", port }, () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
