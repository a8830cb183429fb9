// OpenCode after `kiv setup --harness opencode` (kiv's plugin and its MCP entry), offline against
// the stand-in OpenAI server.
import path from "node:path";
import { run, scratch, sessionWalk } from "../model_server/harness_run.mjs";

const [KIV, OPENCODE, SCRATCH, SERVER] = process.argv.slice(2);
const dirs = scratch(SCRATCH);
const config = path.join(dirs.home, ".config");
const opencode = (args, env) => run(OPENCODE, ["run", ...args], { cwd: dirs.project, env });

await sessionWalk(KIV, SERVER, dirs, {
  name: "opencode",
  env: {
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(dirs.home, ".local", "share"),
    XDG_CACHE_HOME: path.join(dirs.home, ".cache"),
    XDG_STATE_HOME: path.join(dirs.home, ".local", "state"),
    OPENCODE_DISABLE_MODELS_FETCH: "1",
    OPENCODE_DISABLE_AUTOUPDATE: "1",
  },
  userFile: path.join(config, "opencode", "opencode.json"),
  userText: (port) =>
    JSON.stringify({
      $schema: "https://opencode.ai/config.json",
      autoupdate: false,
      share: "disabled",
      provider: {
        standin: {
          npm: "@ai-sdk/openai-compatible",
          name: "Stand-in",
          options: { baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "stand-in" },
          models: { "stand-in": { name: "stand-in", tool_call: true } },
        },
      },
      model: "standin/stand-in",
    }, null, 2) + "\n",
  first: (prompt, env) => opencode([prompt], env),
  next: (prompt, env) => opencode(["--continue", prompt], env),
  toolsOffered: (request) => (request.body.tools ?? []).some((tool) => tool.function?.name === "kiv_send_message"),
});
