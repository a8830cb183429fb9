// The part every stand-in model server shares: an HTTP server on an ephemeral loopback port
// (written to PORT_FILE), each request's body parsed and appended as one JSON line to LOG_FILE,
// and an end when standard input closes (the test that started it is gone).
import http from "node:http";
import fs from "node:fs";

export function serve(answer) {
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (part) => (raw += part));
    req.on("end", () => {
      let body = {};
      try { body = JSON.parse(raw || "{}"); } catch { body = {}; }
      if (process.env.LOG_FILE) fs.appendFileSync(process.env.LOG_FILE, JSON.stringify({ path: req.url, body }) + "\n");
      answer(req, res, body);
    });
  });
  server.listen(0, "127.0.0.1", () => {
    if (process.env.PORT_FILE) fs.writeFileSync(process.env.PORT_FILE, String(server.address().port));
  });
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}
