#!/usr/bin/env node
// A stand-in for the Anthropic Messages API on loopback, for running agent CLIs offline in tests.
//
//   node anthropic.mjs --log REQUESTS.jsonl --rules RULES.json [--port-file FILE] [--exit-with-stdin]
//
// Listens on 127.0.0.1 on an ephemeral port, prints "port N" as its first line (and writes N to
// --port-file), and ends on SIGTERM, or when its standard input closes with --exit-with-stdin
// (so it never outlives a test driver that holds the other end).
//
// Every request is appended to --log as one JSON line:
//   {"at": <ms since 1970>, "method", "path", "body": <the parsed JSON body, or null>,
//    "last": <the text of the last user message>, "rule": <index of the rule that answered, or null>}
// "last" joins the text of the last user message's blocks (text, tool_result contents), so a test
// can look for what reached the model in the newest turn.
//
// RULES.json is read again at every request, so a test may rewrite it while the server runs. It
// holds a JSON array; the first rule whose conditions all hold answers:
//   {"last": "TEXT",       // the last user message's text contains TEXT
//    "any": "TEXT",        // the request body (as JSON text) contains TEXT
//    "not": "TEXT",        // the last user message's text does not contain TEXT
//    "times": N,           // answers at most N requests (counted while the server runs)
//    "reply": [ BLOCK, ... ] }
// where BLOCK is {"text": "..."} or {"tool": "NAME", "input": {...}}. A reply with a tool block
// ends with stop_reason "tool_use", so the CLI runs the tool and asks again with its result.
// "delay_ms" on a rule holds the answer back that long (a busy model). Without a matching rule
// the answer is the text "ok". Requests that are not for /v1/messages (token counting and the
// like) get a small JSON answer and are logged too.

import http from "node:http";
import fs from "node:fs";

function option(name) {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : undefined;
}

const logFile = option("--log");
const rulesFile = option("--rules");
const portFile = option("--port-file");
if (!logFile || !rulesFile) {
    process.stderr.write("usage: anthropic.mjs --log FILE --rules FILE [--port-file FILE] [--exit-with-stdin]\n");
    process.exit(2);
}

const used = new Map();
let counter = 0;

function readRules() {
    try {
        const rules = JSON.parse(fs.readFileSync(rulesFile, "utf8"));
        return Array.isArray(rules) ? rules : [];
    } catch {
        return [];
    }
}

function blockText(block) {
    if (typeof block === "string") return block;
    if (!block || typeof block !== "object") return "";
    if (block.type === "text") return block.text ?? "";
    if (block.type === "tool_result") {
        return typeof block.content === "string" ? block.content : (block.content ?? []).map(blockText).join("\n");
    }
    return "";
}

// The CLI may put a "system" message (a hook's context) after the user's: the turn is the user's.
function lastText(body) {
    const last = (body?.messages ?? []).filter((m) => m.role === "user").at(-1);
    if (!last) return "";
    return typeof last.content === "string" ? last.content : (last.content ?? []).map(blockText).join("\n");
}

function choose(body, raw) {
    const last = lastText(body);
    const rules = readRules();
    for (let i = 0; i < rules.length; ++i) {
        const rule = rules[i];
        const key = JSON.stringify(rule);
        if (rule.last !== undefined && !last.includes(rule.last)) continue;
        if (rule.not !== undefined && last.includes(rule.not)) continue;
        if (rule.any !== undefined && !raw.includes(rule.any)) continue;
        if (rule.times !== undefined && (used.get(key) ?? 0) >= rule.times) continue;
        used.set(key, (used.get(key) ?? 0) + 1);
        return { index: i, rule };
    }
    return { index: null, rule: { reply: [{ text: "ok" }] } };
}

function content(reply) {
    return reply.map((block) =>
        block.tool !== undefined
            ? { type: "tool_use", id: `toolu_${process.pid}_${++counter}`, name: block.tool, input: block.input ?? {} }
            : { type: "text", text: String(block.text ?? "") },
    );
}

function message(body, blocks) {
    return {
        id: `msg_${process.pid}_${++counter}`,
        type: "message",
        role: "assistant",
        model: body?.model ?? "stand-in",
        content: blocks,
        stop_reason: blocks.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn",
        stop_sequence: null,
        usage: { input_tokens: 10, output_tokens: 5 },
    };
}

function stream(res, whole) {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    send("message_start", { message: { ...whole, content: [], stop_reason: null, usage: { input_tokens: 10, output_tokens: 1 } } });
    whole.content.forEach((block, index) => {
        if (block.type === "tool_use") {
            send("content_block_start", { index, content_block: { ...block, input: {} } });
            send("content_block_delta", { index, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) } });
        } else {
            send("content_block_start", { index, content_block: { type: "text", text: "" } });
            send("content_block_delta", { index, delta: { type: "text_delta", text: block.text } });
        }
        send("content_block_stop", { index });
    });
    send("message_delta", { delta: { stop_reason: whole.stop_reason, stop_sequence: null }, usage: { output_tokens: 5 } });
    send("message_stop", {});
    res.end();
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
        const raw = Buffer.concat(chunks).toString("utf8");
        let body = null;
        try {
            body = raw ? JSON.parse(raw) : null;
        } catch {}
        const path = req.url.split("?")[0];
        const isMessages = req.method === "POST" && path === "/v1/messages";
        const chosen = isMessages ? choose(body, raw) : { index: null, rule: null };
        const entry = { at: Date.now(), method: req.method, path, body, last: lastText(body), rule: chosen.index };
        fs.appendFileSync(logFile, JSON.stringify(entry) + "\n");
        if (!isMessages) {
            res.writeHead(200, { "content-type": "application/json" });
            res.end(JSON.stringify(path.endsWith("count_tokens") ? { input_tokens: 10 } : {}));
            return;
        }
        const answer = () => {
            const whole = message(body, content(chosen.rule.reply ?? [{ text: "ok" }]));
            if (body?.stream) {
                stream(res, whole);
            } else {
                res.writeHead(200, { "content-type": "application/json" });
                res.end(JSON.stringify(whole));
            }
        };
        if (chosen.rule.delay_ms) setTimeout(answer, chosen.rule.delay_ms);
        else answer();
    });
});

server.listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    if (portFile) fs.writeFileSync(portFile, String(port));
    process.stdout.write(`port ${port}\n`);
});

const end = () => process.exit(0);
process.on("SIGTERM", end);
process.on("SIGINT", end);
if (process.argv.includes("--exit-with-stdin")) {
    process.stdin.on("end", end);
    process.stdin.resume();
}
