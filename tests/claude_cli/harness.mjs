// What the real-CLI tests and the wake benchmark share: scratch homes for the agent CLI, the
// stand-in model server, sessions in tmux or with -p, and looking at what reached the model.
// POSIX only (tmux, /proc). Node without packages.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const serverScript = path.join(here, "..", "model_server", "anthropic.mjs");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `condition` until it gives a truthy value (returned) or `limit` ms pass (throws `what`).
export async function waitFor(what, condition, limit = 20000) {
    const end = Date.now() + limit;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(20);
    }
}

export function check(condition, what) {
    if (!condition) throw new Error(`check failed: ${what}`);
}

// The stand-in model server, ended with the driver (it holds the server's standard input).
export async function startServer(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const log = path.join(dir, "requests.jsonl");
    const rules = path.join(dir, "rules.json");
    fs.writeFileSync(rules, "[]");
    const child = spawn(process.execPath, [serverScript, "--log", log, "--rules", rules, "--exit-with-stdin"], {
        stdio: ["pipe", "pipe", "inherit"],
    });
    const port = await new Promise((resolve, reject) => {
        let out = "";
        child.stdout.on("data", (chunk) => {
            out += chunk;
            const found = /^port (\d+)\n/.exec(out);
            if (found) resolve(Number(found[1]));
        });
        child.on("exit", (code) => reject(new Error(`the model server ended (${code})`)));
    });
    return {
        port,
        setRules: (list) => fs.writeFileSync(rules, JSON.stringify(list)),
        // Every request so far, parsed; a line still being written waits for the next look.
        requests: () => {
            if (!fs.existsSync(log)) return [];
            const text = fs.readFileSync(log, "utf8");
            return text.slice(0, text.lastIndexOf("\n") + 1).split("\n").filter(Boolean).map((line) => JSON.parse(line));
        },
        stop: async () => {
            child.stdin.end();
            if (child.exitCode === null) await new Promise((resolve) => child.on("exit", resolve));
        },
    };
}

// The requests of a conversation (the CLI's side requests, such as naming the session, carry no
// tools), optionally only those of one session id.
export function turns(server, sessionMark) {
    return server.requests().filter((r) => r.path === "/v1/messages" && (r.body?.tools ?? []).length > 0 &&
        (!sessionMark || JSON.stringify(r.body.metadata ?? {}).includes(sessionMark) || JSON.stringify(r.body).includes(sessionMark)));
}

// All the text the model was given in a request: its messages and system prompt.
export function requestText(request) {
    const parts = [];
    const walk = (value) => {
        if (typeof value === "string") parts.push(value);
        else if (Array.isArray(value)) value.forEach(walk);
        else if (value && typeof value === "object") {
            for (const key of ["text", "content"]) if (key in value) walk(value[key]);
        }
    };
    walk(request.body?.system ?? []);
    walk(request.body?.messages ?? []);
    return parts.join("\n");
}

export function count(text, needle) {
    let n = 0;
    for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) ++n;
    return n;
}

// A scratch home for one or more sessions: HOME, CLAUDE_CONFIG_DIR and QVT_HOME under `dir`,
// the CLI's first-run questions answered, the project folders trusted.
export function makeHome(dir, { kiv: kivGiven, claude: claudeGiven, port, projects }) {
    const kiv = path.resolve(kivGiven);
    const claude = path.resolve(claudeGiven);
    fs.rmSync(dir, { recursive: true, force: true });
    const home = path.join(dir, "home");
    const config = path.join(home, ".claude");
    fs.mkdirSync(config, { recursive: true });
    const folders = {};
    for (const name of projects) {
        folders[name] = path.join(dir, name);
        fs.mkdirSync(folders[name], { recursive: true });
    }
    const key = "sk-ant-standin-key-0000000000";
    const trusted = Object.fromEntries(
        Object.values(folders).map((f) => [f, { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true }]),
    );
    fs.writeFileSync(
        path.join(config, ".claude.json"),
        JSON.stringify({
            hasCompletedOnboarding: true,
            theme: "dark",
            customApiKeyResponses: { approved: [key.slice(-20)], rejected: [] },
            projects: trusted,
        }),
    );
    const env = {
        PATH: `${path.dirname(kiv)}:${path.dirname(claude)}:/usr/bin:/bin`,
        HOME: home,
        CLAUDE_CONFIG_DIR: config,
        QVT_HOME: path.join(dir, "qvt"),
        ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
        ANTHROPIC_API_KEY: key,
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
        DISABLE_AUTOUPDATER: "1",
        DISABLE_TELEMETRY: "1",
        TERM: "xterm-256color",
        LANG: "C.UTF-8",
    };
    return { dir, env, folders, kiv, claude, tmux: `kivtest-${process.pid}-${path.basename(dir)}` };
}

export function run(home, program, args, options = {}) {
    const result = spawnSync(program, args, {
        env: home.env,
        cwd: options.cwd ?? home.dir,
        input: options.input ?? "",
        encoding: "utf8",
        timeout: options.timeout ?? 120000,
    });
    if (options.mustPass !== false && result.status !== 0) {
        throw new Error(`${program} ${args.join(" ")} ended ${result.status}: ${result.stdout}${result.stderr}`);
    }
    return result;
}

export const kiv = (home, args, options) => run(home, home.kiv, args, options);

// The perch id a session of `folder` with `sessionId` gets.
export const perchOf = (folder, sessionId) => `${path.basename(folder)}-${sessionId.slice(0, 8)}`;

export function uuid(n) {
    return `${String(n).padStart(8, "0")}-0000-4000-8000-${String(Date.now() % 1e12).padStart(12, "0")}`;
}

// The screens of the interactive sessions, for the report of a failure.
export const screens = [];

// An interactive session in a tmux window of its own.
export async function startInteractive(home, name, folder, sessionId, extra = []) {
    const script = path.join(home.dir, `${name}.sh`);
    const exports = Object.entries(home.env).map(([k, v]) => `export ${k}='${v}'`).join("\n");
    const args = ["--session-id", sessionId, ...extra].map((a) => `'${a}'`).join(" ");
    fs.writeFileSync(script, `${exports}\ncd '${folder}'\nexec '${home.claude}' ${args}\n`);
    const tmux = (...args) => spawnSync("tmux", ["-L", home.tmux, ...args], { encoding: "utf8" });
    const made = tmux("new-session", "-d", "-s", name, "-x", "200", "-y", "50", `bash '${script}'`);
    check(made.status === 0, `tmux started ${name}: ${made.stderr}`);
    const pane = () => tmux("capture-pane", "-p", "-t", name).stdout ?? "";
    const pid = Number(tmux("display-message", "-p", "-t", name, "#{pane_pid}").stdout.trim());
    screens.push({ name, pane });
    await waitFor(`${name}'s prompt`, () => pane().includes("❯"), 30000);
    return {
        name,
        pid,
        pane,
        type: async (text) => {
            tmux("send-keys", "-t", name, "-l", text);
            await sleep(150);
            tmux("send-keys", "-t", name, "Enter");
        },
        alive: () => fs.existsSync(`/proc/${pid}`),
    };
}

export function endTmux(home) {
    spawnSync("tmux", ["-L", home.tmux, "kill-server"]);
}

// kiv processes of this home (by QVT_HOME in their environment) whose command line holds
// `needle` (not the shells that started them).
export function processesOf(home, needle) {
    const found = [];
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const argv = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
            if (path.basename(argv[0]) !== "kiv" || !argv.join(" ").includes(needle)) continue;
            const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
            if (environ.includes(`QVT_HOME=${home.env.QVT_HOME}\0`)) found.push(Number(entry));
        } catch {}
    }
    return found;
}

// The claude CLI's plugin install for this home.
export function installPlugin(home) {
    return kiv(home, ["setup", "--plugin", "--install"]);
}
