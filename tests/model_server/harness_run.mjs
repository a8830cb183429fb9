// What the agent CLI tests share: a scratch home, the stand-in model server on loopback, kiv run
// as a user would, and checks that fail the test with what was seen.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export function check(condition, what, seen) {
  if (!condition) {
    console.error(`FAILED: ${what}${seen === undefined ? "" : `\n--- seen:\n${typeof seen === "string" ? seen : JSON.stringify(seen, null, 1)}`}`);
    process.exit(1);
  }
  console.log(`ok: ${what}`);
}

// A fresh folder with the home, the qvt home and a project below it; HOME and QVT_HOME point
// there for kiv and for the CLI.
export function scratch(root) {
  fs.rmSync(root, { recursive: true, force: true });
  const dirs = { root, home: path.join(root, "home"), qvt: path.join(root, "qvt"), project: path.join(root, "proj") };
  for (const dir of [dirs.home, dirs.project]) fs.mkdirSync(dir, { recursive: true });
  return dirs;
}

export function kiv(program, args, env) {
  const run = spawnSync(program, args, { env, encoding: "utf8", timeout: 30000 });
  return { status: run.status, out: run.stdout ?? "", err: run.stderr ?? "" };
}

// Starts the stand-in server; resolves with its port, the log of requests, and how to end it
// (which waits until it is gone).
export async function modelServer(script, dir) {
  const portFile = path.join(dir, "model-port");
  const logFile = path.join(dir, "model-requests.jsonl");
  const child = spawn(process.execPath, [script], {
    env: { ...process.env, PORT_FILE: portFile, LOG_FILE: logFile },
    stdio: ["pipe", "inherit", "inherit"],
  });
  const gone = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; i < 200 && !fs.existsSync(portFile); ++i) await new Promise((r) => setTimeout(r, 25));
  check(fs.existsSync(portFile), "the stand-in model server is listening");
  return {
    port: Number(fs.readFileSync(portFile, "utf8")),
    requests: () =>
      fs.existsSync(logFile)
        ? fs.readFileSync(logFile, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line))
        : [],
    end: async () => {
      child.stdin.end();
      child.kill();
      await gone;
    },
  };
}

// Everything a request shows the model, as one text.
export const requestText = (request) => JSON.stringify(request.body);

export function run(program, args, options) {
  const started = Date.now();
  const result = spawnSync(program, args, { encoding: "utf8", timeout: 120000, ...options });
  return { status: result.status, out: result.stdout ?? "", err: result.stderr ?? "", seconds: (Date.now() - started) / 1000 };
}
