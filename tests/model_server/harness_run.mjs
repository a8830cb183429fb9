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

export function kiv(program, args, env, cwd) {
  const run = spawnSync(program, args, { env, cwd, encoding: "utf8", timeout: 30000 });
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
    // A line still being written waits for the next look.
    requests: () => {
      if (!fs.existsSync(logFile)) return [];
      const text = fs.readFileSync(logFile, "utf8");
      return text.slice(0, text.lastIndexOf("\n") + 1).split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    end: async () => {
      child.stdin.end();
      child.kill();
      await gone;
    },
  };
}

// Ends a process this test started and waits until it is gone.
export async function endProcess(pid) {
  process.kill(pid);
  for (let i = 0; i < 200; ++i) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  check(false, `process ${pid} ended`);
}

// Waits until `condition()` holds, looking every 100 ms for up to `seconds`.
export async function waitFor(condition, seconds) {
  for (let i = 0; i < seconds * 10; ++i) {
    if (await condition()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return Boolean(await condition());
}

// The messages waiting in a perch.
export function pending(kivProgram, env, perch) {
  const now = JSON.parse(kiv(kivProgram, ["list"], env).out);
  return [...now.online, ...now.offline].find((p) => p.id === perch)?.pending ?? 0;
}

// Everything a request shows the model, as one text.
export const requestText = (request) => JSON.stringify(request.body);

export function run(program, args, options) {
  const started = Date.now();
  const result = spawnSync(program, args, { encoding: "utf8", timeout: 120000, ...options });
  return { status: result.status, out: result.stdout ?? "", err: result.stderr ?? "", seconds: (Date.now() - started) / 1000 };
}

// bob, a running agent, holds a file of the project exclusively: the model's edit of it (made by
// `harness.edit(file, env)`, which turns ORIGINAL-NOTES into EDITED-NOTES) is refused with kiv's
// reason and the file keeps its bytes; bob hears once who wanted it; released, the same edit
// goes through.
function reservedEdit(kivProgram, env, model, dirs, harness) {
  spawnSync("git", ["init", "-q"], { cwd: dirs.project });
  const file = path.join(dirs.project, "notes.txt");
  fs.writeFileSync(file, "ORIGINAL-NOTES\n");
  const held = kiv(kivProgram, ["reserve", "notes.txt", "--exclusive", "--reason", "rewriting the notes", "--id", "bob"], env, dirs.project);
  check(held.status === 0, "bob holds notes.txt exclusively", held);
  const before = model.requests().length;
  const refused = harness.edit(file, env);
  check(refused.status === 0, `${harness.name} tried the edit (${refused.seconds} s)`, refused.err.slice(-3000));
  check(fs.readFileSync(file, "utf8") === "ORIGINAL-NOTES\n", "the reserved file kept its bytes", fs.readFileSync(file, "utf8"));
  const seen = model.requests().slice(before).map(requestText).join("\n");
  check(seen.includes("is reserved by agent bob (reason: rewriting the notes)"), "the model was told kiv's reason", seen.slice(-3000));
  const told = JSON.parse(kiv(kivProgram, ["inbox", "--id", "bob", "--peek"], env).out).messages.filter((m) => m.body.includes("notes.txt"));
  check(told.length === 1, "bob heard once who wanted the file", told);

  check(kiv(kivProgram, ["release", "notes.txt", "--id", "bob"], env, dirs.project).status === 0, "bob releases notes.txt");
  const done = harness.edit(file, env);
  check(done.status === 0 && fs.readFileSync(file, "utf8") === "EDITED-NOTES\n", `the released file was edited (${done.seconds} s)`,
    fs.readFileSync(file, "utf8") + done.err.slice(-2000));
}

// The walk every agent CLI test takes, after `kiv setup --harness NAME` in a scratch home: the
// session perches and the model sees kiv's context; a kiv tool the model calls (send_message to
// another perch) lands in that perch's spool from the session's perch; a message sent to the
// session reaches the model with the next prompt of the same session; --remove gives back the
// user's own file. `harness` supplies: name, env (the CLI's variables), userFile and its text
// (the user's settings, given the model server's port), first(prompt) and next(prompt) that run
// the CLI, toolsOffered(request), and optionally idleWake({ env, model, perch, dirs }),
// turnEnd({ env, model, perch, dirs }) and edit(file, env) (see reservedEdit).
export async function sessionWalk(kivProgram, serverScript, dirs, harness) {
  const model = await modelServer(serverScript, dirs.root);
  const env = { ...process.env, HOME: dirs.home, QVT_HOME: dirs.qvt, NO_COLOR: "1", ...harness.env };
  delete env.KIV;
  try {
    const own = harness.userText(model.port);
    fs.mkdirSync(path.dirname(harness.userFile), { recursive: true });
    fs.writeFileSync(harness.userFile, own);
    const setup = kiv(kivProgram, ["setup", "--harness", harness.name], env);
    check(setup.status === 0, `kiv setup --harness ${harness.name}`, setup);
    const again = kiv(kivProgram, ["setup", "--harness", harness.name], env);
    check(JSON.parse(again.out).files.every((f) => f.change === "unchanged"), "a second setup changes nothing", again.out);
    const bob = kiv(kivProgram, ["listen", "--id", "bob", "--detach"], env);
    check(bob.status === 0, "another perch listens", bob);

    const first = harness.first('CALL send_message {"target":"bob","message":"hello from the session"}', env);
    check(first.status === 0, `${harness.name} ran (${first.seconds} s)`, first.err.slice(-3000));
    const list = JSON.parse(kiv(kivProgram, ["list"], env).out);
    const perches = [...list.online, ...list.offline].map((p) => p.id).filter((id) => id !== "bob");
    check(perches.length === 1, "the session perched", list);
    const perch = perches[0];
    const firstRequests = model.requests();
    check(firstRequests.some((r) => requestText(r).includes(`You are agent ${perch} on kiv`)),
      "the model saw kiv's context", firstRequests.map(requestText).join("\n").slice(0, 3000));
    check(firstRequests.some(harness.toolsOffered), "the model was offered kiv's tools");
    const inbox = JSON.parse(kiv(kivProgram, ["inbox", "--id", "bob", "--peek"], env).out);
    check(inbox.messages.length === 1 && inbox.messages[0].body === "hello from the session" &&
          inbox.messages[0].from === perch, "the tool's message is in bob's spool, from the session's perch", inbox);

    const sent = kiv(kivProgram, ["send", perch, "a note for the session", "--from", "bob"], env);
    check(sent.status === 0, "bob sends to the session", sent);
    const before = model.requests().length;
    const next = harness.next("what is new?", env);
    check(next.status === 0, `${harness.name} resumed (${next.seconds} s)`, next.err.slice(-3000));
    const later = model.requests().slice(before);
    check(later.some((r) => requestText(r).includes("a note for the session")),
      "the message reached the model with the next prompt", later.map(requestText).join("\n").slice(-3000));

    // How the harness reaches a session that is idle, where it can: a message sent then reaches
    // the model.
    if (harness.idleWake) await harness.idleWake({ env, model, perch, dirs });
    // Where messages reach a busy session only as its turn ends: one sent during a turn reaches
    // the model then.
    if (harness.turnEnd) await harness.turnEnd({ env, model, perch, dirs });
    if (harness.edit) reservedEdit(kivProgram, env, model, dirs, harness);

    const removed = kiv(kivProgram, ["setup", "--harness", harness.name, "--remove"], env);
    check(removed.status === 0 && fs.readFileSync(harness.userFile, "utf8") === own,
      "--remove leaves the user's file as it was", removed);
    kiv(kivProgram, ["stop", "--all"], env);
  } finally {
    await model.end();
  }
}
