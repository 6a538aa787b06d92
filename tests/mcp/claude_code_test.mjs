// Claude Code's CLI (pinned in package-lock.json) reports both forms README gives for adding the
// service "Connected" in `claude mcp list`: the HTTP one against a running service with its key,
// and the stdio one that starts its own process. Claude Code runs with HOME in a temporary
// folder, non-essential traffic and telemetry off, and every proxy variable pointing at a closed
// loopback port, so that it can reach nothing past 127.0.0.1.
// Run: node --test claude_code_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { after, before, test } from "node:test";

import { makeTempDir, serviceBinary, startService } from "./service.mjs";

const claude = path.join(import.meta.dirname, "node_modules/.bin/claude");
const kTimeout = { timeout: 120000 };

let home;
let service;

/// Runs `claude ARGS` in the temporary home; resolves to its standard output.
function runClaude(args) {
  const closed = "http://127.0.0.1:9";  // the discard port: nothing listens, nothing leaves
  const env = {
    PATH: process.env.PATH,
    HOME: home.dir,
    XDG_CONFIG_HOME: path.join(home.dir, ".config"),
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_AUTOUPDATER: "1",
    HTTPS_PROXY: closed,
    HTTP_PROXY: closed,
    https_proxy: closed,
    http_proxy: closed,
    NO_PROXY: "127.0.0.1,localhost",
    no_proxy: "127.0.0.1,localhost",
  };
  return new Promise((resolve, reject) => {
    execFile(claude, args, { cwd: home.dir, env, timeout: 90000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`claude ${args.join(" ")}: ${error.message}\n${stdout}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

before(async () => {
  home = makeTempDir("tolv-claude-home-");
  service = await startService();
});
after(async () => {
  await service?.stopCleanly();
  home?.remove();
});

test("claude mcp list reports both README forms Connected", kTimeout, async () => {
  // The two forms of README's "Set it up in a minute", under their two names.
  await runClaude(["mcp", "add", "--scope", "user", "--transport", "http", "tolv-memory", `${service.url}/mcp`,
                   "--header", `Authorization: Bearer ${service.key}`]);
  await runClaude(["mcp", "add", "--scope", "user", "tolv-memory-stdio", "--", serviceBinary(), "--stdio", "--db",
                   service.dbPath]);
  const listed = await runClaude(["mcp", "list"]);
  const line = (name) => listed.split("\n").find((text) => text.startsWith(`${name}: `)) ?? "";
  assert.match(line("tolv-memory"), /\(HTTP\) - .*Connected/, listed);
  assert.match(line("tolv-memory-stdio"), /--stdio .* - .*Connected/, listed);
  assert.ok(!listed.includes(service.key), "the key is never shown");
});
