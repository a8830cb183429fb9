// Codex CLI after `kiv setup --harness codex`, offline against the stand-in OpenAI server, and
// its idle wake through `codex queue`.
import path from "node:path";
import { run, scratch, sessionWalk } from "../model_server/harness_run.mjs";

const [KIV, CODEX, SCRATCH, SERVER] = process.argv.slice(2);
const dirs = scratch(SCRATCH);
const codexHome = path.join(dirs.home, ".codex");
// Hooks a person trusts once in the TUI; exec has no such step.
const codex = (args, env) =>
  run(CODEX, ["exec", "--dangerously-bypass-hook-trust", "--skip-git-repo-check", ...args], { cwd: dirs.project, env });

await sessionWalk(KIV, SERVER, dirs, {
  name: "codex",
  env: { CODEX_HOME: codexHome, OPENAI_API_KEY: "" },
  // kiv's waker runs `codex queue`, found on PATH.
  wakePath: path.dirname(CODEX),
  userFile: path.join(codexHome, "config.toml"),
  // The user's own settings: setup adds its table after them.
  userText: (port) =>
    `model = "stand-in"\nmodel_provider = "standin"\n\n[model_providers.standin]\nname = "standin"\n` +
    `base_url = "http://127.0.0.1:${port}/v1"\nwire_api = "responses"\n`,
  first: (prompt, env) => codex([prompt], env),
  next: (prompt, env) => codex(["resume", "--last", prompt], env),
  toolsOffered: (request) => (request.body.tools ?? []).some((tool) => tool.name === "mcp__kiv"),
});
