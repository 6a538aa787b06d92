// Runs the MCP conformance suite's active server scenarios against a built tolv-memory-service
// (key-less loopback mode, fresh database) and fails unless every scenario passes or is listed,
// with its reason, in conformance-expected-failures.yml.
// Run: node conformance.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary; --scenario NAME runs one).
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { makeTempDir, startService } from "./service.mjs";

const here = import.meta.dirname;
const suite = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const expectedFailures = path.join(here, "conformance-expected-failures.yml");
const kSuiteTimeoutMs = 240000;

const service = await startService({ key: null });
const results = makeTempDir("tolv-conformance-");
let exitCode = 1;
try {
  const args = [suite, "server", "--url", `${service.url}/mcp`, "--expected-failures", expectedFailures,
                "-o", results.dir, ...process.argv.slice(2)];
  const run = spawn(process.execPath, args, { cwd: results.dir, stdio: ["ignore", "inherit", "inherit"] });
  const timer = setTimeout(() => {
    console.error(`conformance suite still running after ${kSuiteTimeoutMs / 1000} s; stopping it`);
    run.kill("SIGKILL");
  }, kSuiteTimeoutMs);
  exitCode = await new Promise((resolve) => run.once("exit", (code) => resolve(code ?? 1)));
  clearTimeout(timer);

  // One line per scenario from the saved checks, the failing checks spelled out.
  console.log("\n=== scenario results ===");
  for (const folder of readdirSync(results.dir).sort()) {
    let checks;
    try {
      checks = JSON.parse(readFileSync(path.join(results.dir, folder, "checks.json"), "utf8"));
    } catch {
      continue;
    }
    const bad = checks.filter((check) => check.status === "FAILURE" || check.status === "WARNING");
    const name = folder.replace(/^server-/, "").replace(/-\d{4}-\d\d-\d\dT.*$/, "");
    console.log(`${bad.length === 0 ? "pass" : "FAIL"} ${name}`);
    for (const check of bad) console.log(`     ${check.status} ${check.id}: ${check.errorMessage ?? check.description}`);
  }
} finally {
  const stopped = await service.stop();
  if (stopped.code !== 0 && stopped.signal === null) {
    console.error(`the service ended with code ${stopped.code}:\n${service.stderr()}`);
    exitCode = 1;
  }
  results.remove();
}
console.log(exitCode === 0 ? "conformance: all failures are the expected ones" : "conformance: FAILED");
process.exit(exitCode);
