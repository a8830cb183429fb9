// Codex CLI after `kiv setup --harness codex` in a scratch home, offline against the stand-in
// model server: the session perches and the model sees kiv's context, a kiv tool the model calls
// lands in another perch's spool from the session's perch, and a message sent to the session
// reaches the model with the next prompt of the same session.
import fs from "node:fs";
import path from "node:path";
import { check, kiv, modelServer, requestText, run, scratch } from "../model_server/harness_run.mjs";

const [KIV, CODEX, SCRATCH, SERVER] = process.argv.slice(2);
const dirs = scratch(SCRATCH);
const codexHome = path.join(dirs.home, ".codex");
const env = { ...process.env, HOME: dirs.home, CODEX_HOME: codexHome, QVT_HOME: dirs.qvt, NO_COLOR: "1" };
delete env.KIV;
delete env.OPENAI_API_KEY;

const model = await modelServer(SERVER, dirs.root);
try {
  fs.mkdirSync(codexHome, { recursive: true });
  // The user's own settings first: setup adds its table after them.
  const own = `model = "stand-in"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "standin"\n` +
    `base_url = "http://127.0.0.1:${model.port}/v1"\nwire_api = "responses"\n`;
  fs.writeFileSync(path.join(codexHome, "config.toml"), own);
  const setup = kiv(KIV, ["setup", "--harness", "codex"], env);
  check(setup.status === 0, "kiv setup --harness codex", setup);
  const again = kiv(KIV, ["setup", "--harness", "codex"], env);
  check(JSON.parse(again.out).files.every((f) => f.change === "unchanged"), "a second setup changes nothing", again.out);

  const bob = kiv(KIV, ["listen", "--id", "bob", "--detach"], env);
  check(bob.status === 0, "another perch listens", bob);

  // Hooks a person would trust once in the TUI; exec has no such step.
  const codex = (args) =>
    run(CODEX, ["exec", "--dangerously-bypass-hook-trust", "--skip-git-repo-check", ...args], { cwd: dirs.project, env });
  const first = codex(['CALL send_message {"target":"bob","message":"hello from codex"}']);
  check(first.status === 0, `codex exec ran (${first.seconds} s)`, first.err);

  const list = JSON.parse(kiv(KIV, ["list"], env).out);
  const perch = [...list.online, ...list.offline].map((p) => p.id).find((id) => id.startsWith("proj-"));
  check(perch, "the session perched, named after its project and session", list);
  const firstRequests = model.requests();
  check(firstRequests.some((r) => requestText(r).includes(`You are agent ${perch} on kiv`)),
    "the model saw kiv's context", firstRequests.map(requestText).join("\n").slice(0, 3000));
  check(firstRequests.some((r) => requestText(r).includes("mcp__kiv")), "the model was offered kiv's tools");

  const inbox = JSON.parse(kiv(KIV, ["inbox", "--id", "bob", "--peek"], env).out);
  check(inbox.messages.length === 1 && inbox.messages[0].body === "hello from codex" && inbox.messages[0].from === perch,
    "the tool's message is in bob's spool, from the session's perch", inbox);

  const sent = kiv(KIV, ["send", perch, "a note for the codex session", "--from", "bob"], env);
  check(sent.status === 0, "bob sends to the session", sent);
  const before = model.requests().length;
  const second = codex(["resume", "--last", "what is new?"]);
  check(second.status === 0, `codex exec resume ran (${second.seconds} s)`, second.err);
  const later = model.requests().slice(before);
  check(later.some((r) => requestText(r).includes("a note for the codex session")),
    "the message reached the model with the next prompt", later.map(requestText).join("\n").slice(-3000));

  const removed = kiv(KIV, ["setup", "--harness", "codex", "--remove"], env);
  check(removed.status === 0 && fs.readFileSync(path.join(codexHome, "config.toml"), "utf8") === own,
    "--remove leaves the user's config.toml as it was", removed);
  kiv(KIV, ["stop", "--all"], env);
} finally {
  await model.end();
}
