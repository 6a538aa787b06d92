// The Claude Code plugin of integrations/claude-code, installed from the repository's
// marketplace into Claude Code's CLI (pinned in package-lock.json), run as `claude -p` against a
// real memory service with memories and a recording stand-in for the model's API on 127.0.0.1
// (the one part that cannot be real here). HOME is a temporary folder, every proxy variable
// points at a closed loopback port, and the built tolv and tolv-memory-service are first on the
// PATH, so that the plugin's hooks and MCP server run them.
// Run: node --test claude_plugin_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the service).
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { startModelStandin, shownText } from "./model_standin.mjs";
import { makeTempDir, serviceBinary, startService } from "./service.mjs";

const claude = path.join(import.meta.dirname, "node_modules/.bin/claude");
const bin = path.dirname(serviceBinary());
const tolv = path.join(bin, "tolv");
const marketplace = path.resolve(import.meta.dirname, "../../../integrations/claude-code");
const repoMarketplace = fs.existsSync(marketplace)
  ? marketplace
  : path.resolve(process.env.TOLV_SOURCE_DIR ?? "", "integrations/claude-code");
const kTimeout = { timeout: 180000 };
const closed = "http://127.0.0.1:9";  // the discard port: nothing listens, nothing leaves

let home;
let project;
let memoryDir;
let service;
let model;
let keyFile;

function environment(extra = {}) {
  return {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home.dir,
    XDG_CONFIG_HOME: path.join(home.dir, ".config"),
    XDG_DATA_HOME: path.join(home.dir, ".local/share"),
    XDG_STATE_HOME: path.join(home.dir, ".local/state"),
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_ERROR_REPORTING: "1",
    ENABLE_TOOL_SEARCH: "false",
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: "sk-ant-standin-not-a-key",
    HTTPS_PROXY: closed,
    HTTP_PROXY: closed,
    https_proxy: closed,
    http_proxy: closed,
    NO_PROXY: "127.0.0.1,localhost",
    no_proxy: "127.0.0.1,localhost",
    ...extra,
  };
}

/// Runs `claude ARGS` in the project's folder; resolves to { stdout, stderr, ms }.
function runClaude(args, extra = {}) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    execFile(claude, args, { cwd: project, env: environment(extra), timeout: 150000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`claude ${args.join(" ")}: ${error.message}\n${stdout}\n${stderr}`));
      else resolve({ stdout, stderr, ms: Date.now() - started });
    });
  });
}

function tolvJson(args) {
  return JSON.parse(execFileSync(tolv, ["--json", ...args], { env: environment({ TOLV_URL: service.url,
                                                                                 TOLV_KEY_FILE: keyFile }) }));
}

function hookLog() {
  const file = path.join(home.dir, ".local/state/tolv/hooks.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

before(async () => {
  home = makeTempDir("tolv-plugin-home-");
  project = path.join(home.dir, "Code", "shop");
  fs.mkdirSync(project, { recursive: true });
  memoryDir = path.join(home.dir, ".claude/projects", project.replace(/[^a-zA-Z0-9]/g, "-"), "memory");
  fs.mkdirSync(memoryDir, { recursive: true });
  fs.writeFileSync(path.join(memoryDir, "checkout.md"),
                   "## Webhook retries charged twice\nStripe retried a webhook after the handler timed out and " +
                   "the customer was charged twice; the handler now keys on the event id.\n\n" +
                   "## Coupon stacking\nCoupons stack once per order; the second one is refused at checkout.\n");
  fs.writeFileSync(path.join(project, "CLAUDE.md"),
                   "## Conventions\nDatabase columns are snake_case and TypeScript names camelCase; run make " +
                   "test before every commit.\n");
  service = await startService();
  model = await startModelStandin();
  keyFile = path.join(home.dir, "service.key");
  fs.writeFileSync(keyFile, `${service.key}\n`, { mode: 0o600 });
  // The project's files in the service, as a first session's end would leave them.
  execFileSync(tolv, ["mirror", "--dir", project], { env: environment({ TOLV_URL: service.url,
                                                                         TOLV_KEY_FILE: keyFile }) });
  await runClaude(["plugin", "marketplace", "add", repoMarketplace]);
  await runClaude(["plugin", "install", "tolv-memory@tolv", "--config", `service_url=${service.url}`,
                   "--config", `key_file=${keyFile}`]);
});
after(async () => {
  await service?.stop();
  await model?.close();
  home?.remove();
});

test("the brief and the prompt's memories reach the model; an off-topic prompt adds nothing", kTimeout, async () => {
  model.requests.length = 0;
  await runClaude(["-p", "Why was the customer charged twice when Stripe retried the webhook?"]);
  const asked = model.requests.find((r) => shownText(r).includes("charged twice when Stripe"));
  assert.ok(asked, `no request carried the prompt: ${model.requests.length} requests`);
  const shown = shownText(asked);
  assert.match(shown, /Memories of the project shop/, "the SessionStart brief");
  assert.match(shown, /\[convention\] Conventions \(memory:\/\/\d+/, "conventions first, with their ids");
  assert.match(shown, /Memories tolv recalled for this prompt/);
  assert.match(shown, /the handler now keys on the event id/, "the recalled memory whole");

  model.requests.length = 0;
  await runClaude(["-p", "Write a haiku about autumn leaves falling in the park."]);
  const offTopic = model.requests.find((r) => shownText(r).includes("haiku about autumn"));
  assert.ok(offTopic);
  assert.doesNotMatch(shownText(offTopic), /Memories tolv recalled/, "nothing recalled for it");
  assert.ok(!shownText(offTopic).includes(service.key), "the key never reaches the model");
});

test("a tool_use of the plugin's remember tool stores the memory and its result goes back", kTimeout, async () => {
  model.requests.length = 0;
  model.script([{ tool: "mcp__plugin_tolv-memory_tolv-memory__tolv_remember",
                  input: { content: "Refunds\n\nRefunds go through the ledger service, never Stripe directly.",
                           type: "decision", project: "shop", tags: ["refunds"] } },
                { text: "Remembered." }]);
  await runClaude(["-p", "Remember that refunds go through the ledger service.", "--allowedTools",
                   "mcp__plugin_tolv-memory_tolv-memory__tolv_remember"]);
  const tools = model.requests[0]?.tools?.map((t) => t.name) ?? [];
  assert.ok(tools.includes("mcp__plugin_tolv-memory_tolv-memory__tolv_remember"), `tools: ${tools.join(", ")}`);
  const stored = tolvJson(["recall", "refunds ledger"]).memories;
  assert.ok(stored.some((m) => m.content.includes("never Stripe directly")), JSON.stringify(stored));
  const result = model.requests.find((r) => JSON.stringify(r.messages ?? []).includes("tool_result"));
  assert.ok(result, "the tool's result went back to the model");
  assert.match(JSON.stringify(result.messages), /memory/i);
});

test("a memory file edited and a section deleted in the session: the new text once, the old a revision",
     kTimeout, async () => {
  const before = tolvJson(["list", "--project", "shop", "--limit", "100"]).memories;
  const retries = before.find((m) => m.content.startsWith("Webhook retries charged twice"));
  const coupons = before.find((m) => m.content.startsWith("Coupon stacking"));
  assert.ok(retries && coupons);
  // As the session runs (the model's first answer), Claude Code's memory file changes.
  model.script([{ text: "Noted.", before: () => {} }]);
  const file = path.join(memoryDir, "checkout.md");
  model.requests.length = 0;
  const edit = setInterval(() => {
    if (model.requests.length === 0) return;
    clearInterval(edit);
    fs.writeFileSync(file, "## Webhook retries charged twice\nStripe retried a webhook after the handler timed " +
                           "out; the handler now keys on the event id and answers within two seconds.\n");
  }, 20);
  await runClaude(["-p", "Note that the webhook handler answers within two seconds now."]);
  clearInterval(edit);
  const after = tolvJson(["list", "--project", "shop", "--limit", "100"]).memories;
  const texts = after.filter((m) => m.content.startsWith("Webhook retries charged twice"));
  assert.equal(texts.length, 1, JSON.stringify(texts));
  assert.equal(texts[0].id, retries.id, "updated in place");
  assert.match(texts[0].content, /within two seconds/);
  assert.ok(!after.some((m) => m.id === coupons.id), "the deleted section retired");
  const revisions = await (await fetch(`${service.url}/api/v1/mcp/memories/${retries.id}/revisions`,
                                       { headers: { Authorization: `Bearer ${service.key}` } })).json();
  assert.equal(revisions.revisions[0].content, retries.content);
  const all = tolvJson(["list", "--project", "shop", "--retired", "--limit", "100"]).memories;
  assert.ok(all.find((m) => m.id === coupons.id)?.retired_at, "kept as history");
});

test("the service stopped: the prompt still goes out, nothing injected, one log line", kTimeout, async () => {
  const logged = hookLog().length;
  await service.stop();
  model.requests.length = 0;
  await runClaude(["-p", "Why was the customer charged twice when Stripe retried the webhook?"]);
  const asked = model.requests.find((r) => shownText(r).includes("charged twice when Stripe"));
  assert.ok(asked, "the prompt went out");
  assert.doesNotMatch(shownText(asked), /Memories tolv recalled|Memories of the project/);
  const lines = hookLog().slice(logged);
  assert.equal(lines.filter((l) => l.includes(" UserPromptSubmit: ")).length, 1, lines.join("\n"));
  assert.match(lines.find((l) => l.includes(" UserPromptSubmit: ")), /cannot reach the memory service/);
  assert.ok(lines.every((l) => !l.includes(service.key)), "no key in the log");
});
