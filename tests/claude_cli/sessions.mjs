// Real Claude Code sessions with kiv, offline against the stand-in model server: both routes
// (kiv setup's settings, kiv setup --plugin), -p and interactive (tmux), two sessions talking,
// idle and busy wake, resume, session end. What counts is what reached the model.
//
//   node sessions.mjs --kiv KIV --claude CLAUDE --scratch DIR [--only settings|plugin]

import path from "node:path";
import {
    check, count, endTmux, screens, installPlugin, kiv, makeHome, perchOf, processesOf, requestText, run, sleep,
    startInteractive, startServer, turns, uuid, waitFor,
} from "./harness.mjs";

const option = (name) => process.argv[process.argv.indexOf(name) + 1];
const kivPath = option("--kiv");
const claudePath = option("--claude");
const scratch = option("--scratch");
const only = process.argv.includes("--only") ? option("--only") : undefined;

// The newest request of the session `perch` whose text holds `needle`.
const reached = (server, perch, needle) =>
    turns(server).filter((r) => requestText(r).includes(`You are agent ${perch}`) && requestText(r).includes(needle)).at(-1);

// Runs the steps of one route; on a failure the sessions' screens are shown; tmux goes after.
async function inSessions(home, steps) {
    try {
        await steps();
    } catch (error) {
        for (const { name, pane } of screens) console.error(`--- ${name}'s screen:\n${pane()}`);
        throw error;
    } finally {
        endTmux(home);
    }
}

const online = (home, perch) =>
    JSON.parse(kiv(home, ["list"]).stdout).online.some((p) => p.id === perch);

async function settingsRoute(server) {
    const home = makeHome(path.join(scratch, "settings"), {
        kiv: kivPath, claude: claudePath, port: server.port, projects: ["alpha", "beta"],
    });
    await inSessions(home, async () => {
        kiv(home, ["setup", "--allow-tools"]);
        const sa = uuid(1);
        const sb = uuid(2);
        const a = perchOf(home.folders.alpha, sa);
        const b = perchOf(home.folders.beta, sb);
        server.setRules([
            { last: "PLEASE SEND", reply: [{ tool: "mcp__kiv__send_message", input: { target: b, message: "hello-from-alpha" } }] },
            { last: "hello-from-alpha", times: 1, reply: [{ tool: "Bash", input: { command: `kiv send ${a} "answer-from-beta"`, description: "answer" } }] },
            { last: "WORK NOW", reply: [{ tool: "Bash", input: { command: "sleep 3", description: "work" } }] },
        ]);

        // B sits idle from its start: the waking hook of its session start waits for it.
        const beta = await startInteractive(home, "beta", home.folders.beta, sb, ["--permission-mode", "default", "--allowedTools", "Bash"]);
        await waitFor("beta online", () => online(home, b));
        await waitFor("beta's one waiter", () => processesOf(home, "hook idle-wake").length === 1);

        // A, with -p, sends to B and ends.
        // kiv's own tool, allowed by kiv setup --allow-tools alone.
        const alpha = run(home, home.claude, ["-p", "PLEASE SEND", "--session-id", sa], { cwd: home.folders.alpha });
        check(alpha.status === 0, `claude -p ended 0: ${alpha.stderr}`);
        const first = turns(server).find((r) => requestText(r).includes(`You are agent ${a}`));
        check(first, "A's first request carries kiv's context");
        check(reached(server, a, `"status":"sent"`), "A's send reached B's listener");
        await waitFor("A's listener ended with its session", () => !online(home, a), 10000);

        // B, idle, is woken with A's message, and answers it.
        const woken = await waitFor("B woken with A's message", () => reached(server, b, "hello-from-alpha"));
        check(requestText(woken).includes(`send --from ${b} ${a} "YOUR ANSWER"`), "B is told how to answer A");
        await waitFor("B's answer queued for A", () => JSON.parse(kiv(home, ["list"]).stdout).offline.some((p) => p.id === a && p.pending === 1));

        // A resumed with -p gets B's answer once.
        run(home, home.claude, ["-p", "anything for me?", "--resume", sa, "--allowedTools", "Bash"], { cwd: home.folders.alpha });
        const resumed = reached(server, a, "answer-from-beta");
        check(resumed, "A's resumed session is shown B's answer");
        check(count(requestText(resumed), "answer-from-beta") === 1, "B's answer shown once");

        // B busy: a message during its tool call reaches the model before the turn ends.
        await beta.type("WORK NOW");
        await waitFor("B's turn started", () => turns(server).some((r) => r.last.includes("WORK NOW")));
        kiv(home, ["send", "--from", "zed", b, "mid-turn-msg"]);
        const midTurn = await waitFor("B's next request in the turn", () =>
            turns(server).find((r) => requestText(r).includes("mid-turn-msg")));
        const lastUser = midTurn.body.messages.filter((m) => m.role === "user").at(-1);
        check(JSON.stringify(lastUser).includes('"tool_result"'), "the message came with the tool's result, mid-turn");

        // Many turns, still one waiter.
        for (const prompt of ["one", "two", "three"]) await beta.type(prompt);
        await waitFor("three more turns", () => turns(server).filter((r) => ["one", "two", "three"].some((p) => r.last.includes(p))).length >= 3);
        await sleep(500);
        await waitFor("one waiter after many turns", () => processesOf(home, "hook idle-wake").length === 1, 10000);

        // Ended: listener and waiter go with the session.
        await beta.type("/exit");
        await waitFor("B offline after its end", () => !online(home, b), 15000);
        await waitFor("no waiter left", () => processesOf(home, "hook idle-wake").length === 0, 10000);
        console.log("settings route: passed");
    });
}

async function pluginRoute(server) {
    const home = makeHome(path.join(scratch, "plugin"), {
        kiv: kivPath, claude: claudePath, port: server.port, projects: ["gamma"],
    });
    await inSessions(home, async () => {
        installPlugin(home);
        const sc = uuid(3);
        const c = perchOf(home.folders.gamma, sc);
        server.setRules([{ last: "BUSY NOW", reply: [{ tool: "Bash", input: { command: "sleep 3", description: "work" } }] }]);
        const gamma = await startInteractive(home, "gamma", home.folders.gamma, sc, ["--permission-mode", "default", "--allowedTools", "Bash"]);
        await waitFor("gamma online", () => online(home, c));
        await waitFor("gamma's monitor", () => processesOf(home, "inbox --follow --notify").length === 1);

        // Idle: the monitor wakes it with a long message whose id and answer command survive the cut.
        let body = "LONGSTART ";
        while (body.length < 3000) body += "all work and no play ";
        kiv(home, ["send", "--from", "zed", c, body]);
        const woken = await waitFor("gamma woken", () => reached(server, c, "LONGSTART"));
        const text = requestText(woken);
        const event = /<event>(kiv message (\d+) from zed[^<]*)<\/event>/.exec(text);
        check(event, `the monitor's line reached the model: ${text.slice(-800)}`);
        check(event[1].includes(`send --from ${c} zed "YOUR ANSWER"`), "with the answer command");
        check(event[1].includes(`--message-id ${event[2]}`), "with the command that prints it whole");
        check(event[1].endsWith(" [cut]"), `cut with kiv's own mark: ${event[1].slice(-60)}`);

        // Busy: a message during a tool call reaches the model in the same turn.
        await gamma.type("BUSY NOW");
        await waitFor("gamma's turn started", () => turns(server).some((r) => r.last.includes("BUSY NOW")));
        kiv(home, ["send", "--from", "zed", c, "busy-msg"]);
        await waitFor("busy message reached the model", () => reached(server, c, "busy-msg"));
        await waitFor("gamma idle again", () => !turns(server).at(-1).last.includes("BUSY NOW"), 20000);
        await sleep(300);
        const last = turns(server).at(-1);
        check(count(requestText(last), "LONGSTART") === 1 && count(requestText(last), "busy-msg") === 1, "each message shown once");

        await gamma.type("/exit");
        await waitFor("gamma offline", () => !online(home, c), 15000);
        await waitFor("the monitor ended with its session", () => processesOf(home, "inbox --follow --notify").length === 0, 10000);
        console.log("plugin route: passed");
    });
}

const server = await startServer(path.join(scratch, "server"));
try {
    if (!only || only === "settings") await settingsRoute(server);
    if (!only || only === "plugin") await pluginRoute(server);
} catch (error) {
    console.error(error.stack ?? String(error));
    process.exitCode = 1;
} finally {
    await server.stop();
}
