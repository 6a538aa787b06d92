// Runs the MCP conformance suite against a built tolv-memory-service (key-less loopback mode,
// fresh database) once per revision it serves, with --requirements 2026-07-28 and 2025-11-25,
// and fails unless every scenario passes or is listed, with its reason, in that revision's
// conformance-expected-failures-REVISION.yml.
// Run: node conformance.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary; --scenario NAME runs one).
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { makeTempDir, startService } from "./service.mjs";

const here = import.meta.dirname;
const suite = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const kRevisions = ["2026-07-28", "2025-11-25"];
const kSuiteTimeoutMs = 240000;

// One run of the suite; resolves to its exit code.
async function runSuite(url, revision, resultsDir) {
  const expectedFailures = path.join(here, `conformance-expected-failures-${revision}.yml`);
  const args = [suite, "server", "--url", url, "--requirements", revision, "--expected-failures", expectedFailures,
                "-o", resultsDir, ...process.argv.slice(2)];
  const run = spawn(process.execPath, args, { cwd: resultsDir, stdio: ["ignore", "inherit", "inherit"] });
  const timer = setTimeout(() => {
    console.error(`conformance suite still running after ${kSuiteTimeoutMs / 1000} s; stopping it`);
    run.kill("SIGKILL");
  }, kSuiteTimeoutMs);
  const code = await new Promise((resolve) => run.once("exit", (exitCode) => resolve(exitCode ?? 1)));
  clearTimeout(timer);

  // One line per scenario from the saved checks, the failing checks spelled out.
  console.log(`\n=== scenario results, ${revision} ===`);
  for (const folder of readdirSync(resultsDir).sort()) {
    let checks;
    try {
      checks = JSON.parse(readFileSync(path.join(resultsDir, folder, "checks.json"), "utf8"));
    } catch {
      continue;
    }
    const bad = checks.filter((check) => check.status === "FAILURE" || check.status === "WARNING");
    const name = folder.replace(/^server-/, "").replace(/-\d{4}-\d\d-\d\dT.*$/, "");
    console.log(`${bad.length === 0 ? "pass" : "FAIL"} ${name}`);
    for (const check of bad) console.log(`     ${check.status} ${check.id}: ${check.errorMessage ?? check.description}`);
  }
  return code;
}

const service = await startService({ key: null });
const results = makeTempDir("tolv-conformance-");
let exitCode = 0;
try {
  for (const revision of kRevisions) {
    const dir = path.join(results.dir, revision);
    mkdirSync(dir);
    const code = await runSuite(`${service.url}/mcp`, revision, dir);
    console.log(`conformance ${revision}: ${code === 0 ? "all failures are the expected ones" : "FAILED"}`);
    if (code !== 0) exitCode = 1;
  }
} finally {
  const stopped = await service.stop();
  if (stopped.code !== 0 && stopped.signal === null) {
    console.error(`the service ended with code ${stopped.code}:\n${service.stderr()}`);
    exitCode = 1;
  }
  results.remove();
}
console.log(exitCode === 0 ? "conformance: every revision's failures are the expected ones" : "conformance: FAILED");
process.exit(exitCode);
