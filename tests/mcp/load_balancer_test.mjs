// The README's nginx block as written, which the man page shows too (TLS at the proxy, round
// robin over three processes of tolv-memory-service on one database), its addresses, ports and certificate filled in: the
// page signed in through it, an MCP SDK v1 session over Streamable HTTP and requests of the
// stateless revision each served by all three processes, then one process killed and the same
// session, page session and client going on through the other two.
// Run: node --test load_balancer_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary,
// TOLV_SOURCE_DIR the source tree, TOLV_MAN_PAGE the man page; Debian's nginx is asked of the
// PATH, then /usr/sbin).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { generateKey, makeTempDir, makeTestCertificates, serviceBinary } from "./service.mjs";

const kTimeout = { timeout: 120000 };

// --- The client: a Node process of its own that trusts the test's CA (NODE_EXTRA_CA_CERTS is
// read at Node's start). It prints one JSON line: the request id of each answer, by flow and
// phase, and what failed.

async function runClient() {
  const base = process.env.TOLV_LB_URL;
  const key = process.env.TOLV_LB_KEY;
  const victim = Number(process.env.TOLV_LB_VICTIM);
  const seen = { before: { page: [], sdk: [], stateless: [] }, after: { page: [], sdk: [], stateless: [] } };
  const failures = [];
  let phase = "before";
  const note = (flow, response) => seen[phase][flow].push(response.headers.get("x-request-id"));
  const expect = (what, condition) => {
    if (!condition) failures.push(`${phase}: ${what}`);
  };

  // The page, through the endpoints the browser's page calls, with a cookie jar of one cookie.
  let cookie = "";
  let csrf = "";
  const page = async (method, pathname, body) => {
    const headers = { Origin: base };
    if (cookie) headers.Cookie = cookie;
    if (csrf && method !== "GET") headers["X-CSRF-Token"] = csrf;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const response = await fetch(base + pathname, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    note("page", response);
    return { status: response.status, headers: response.headers, json: await response.json().catch(() => null) };
  };
  const signedIn = await page("POST", "/page/session", { key });
  expect(`sign-in ${signedIn.status}`, signedIn.status === 200);
  const setCookie = signedIn.headers.get("set-cookie") ?? "";
  expect("the cookie is Secure behind the TLS proxy", /; Secure/.test(setCookie));
  cookie = setCookie.split(";")[0];
  csrf = signedIn.json?.csrf ?? "";
  const usePage = async (rounds) => {
    for (let i = 0; i < rounds; ++i) {
      const state = await page("GET", "/page/session");
      expect(`page session ${state.status} ${JSON.stringify(state.json)}`, state.status === 200 && state.json?.signed_in === true);
      const stored = await page("POST", "/page/api/tools/call", {
        server: "lb-test", tool: "tolv_remember",
        arguments: { content: `Page note ${phase} ${i}: every process serves the page.`, type: "observation", tags: ["lb"], confidence: 0.7, project: "lb" },
      });
      expect(`page remember ${stored.status}`, stored.status === 200 && stored.json?.success === true);
    }
  };

  // An MCP session of the 2025 revision, through the SDK v1 client (which does not initialize
  // again on a 404).
  const client = new Client({ name: "tolv-lb-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
    fetch: async (url, init) => {
      const response = await fetch(url, init);
      if ((init?.method ?? "GET") === "POST") note("sdk", response);
      return response;
    },
  });
  client.onerror = () => {};  // the stream of a killed process breaks; the client goes on
  const useSdk = async (rounds) => {
    for (let i = 0; i < rounds; ++i) {
      try {
        const stored = await client.callTool({
          name: "tolv_remember",
          arguments: { content: `SDK note ${phase} ${i}: a session on any process.`, type: "observation", tags: ["lb"], project: "lb" },
        });
        expect(`sdk remember ${JSON.stringify(stored.structuredContent)}`, Number.isInteger(stored.structuredContent?.id));
        const recalled = await client.callTool({ name: "tolv_recall", arguments: { query: "session any process", project: "lb" } });
        expect("sdk recall", (recalled.structuredContent?.results?.length ?? 0) > 0);
      } catch (error) {
        expect(`sdk call: ${error?.message}`, false);
      }
    }
  };

  // The stateless revision: one request each, no session.
  const meta = { "io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {} };
  const useStateless = async (rounds) => {
    for (let i = 0; i < rounds; ++i) {
      const response = await fetch(`${base}/mcp`, {
        method: "POST",
        headers: {
          Authorization: `Bearer ${key}`, "Content-Type": "application/json", Accept: "application/json, text/event-stream",
          "MCP-Protocol-Version": "2026-07-28", "Mcp-Method": "tools/call", "Mcp-Name": "tolv_list",
        },
        body: JSON.stringify({ jsonrpc: "2.0", id: i + 1, method: "tools/call", params: { name: "tolv_list", arguments: { project: "lb" }, _meta: meta } }),
      });
      note("stateless", response);
      const answer = await response.json().catch(() => null);
      expect(`stateless ${response.status} ${JSON.stringify(answer?.error)}`, response.status === 200 && answer?.result?.isError === false);
    }
  };

  try {
    await client.connect(transport);
    await usePage(6);
    await useSdk(3);
    await useStateless(6);
    // One process goes, in the middle of everything; first its log lines of what it answered
    // are let out (they are written within 20 ms), for the test to tell which process served what.
    await new Promise((resolve) => setTimeout(resolve, 200));
    process.kill(victim, "SIGKILL");
    phase = "after";
    await usePage(3);
    await useSdk(3);
    await useStateless(3);
    await transport.terminateSession();
    const out = await page("DELETE", "/page/session");
    expect(`sign-out ${out.status}`, out.status === 200);
    for (let i = 0; i < 2; ++i) {
      const state = await page("GET", "/page/session");
      expect("signed out on every process", state.json?.signed_in === false);
    }
    await client.close();
  } catch (error) {
    failures.push(`${phase}: ${error?.stack ?? error}`);
  }
  console.log(JSON.stringify({ seen, failures }));
}

if (process.env.TOLV_LB_URL) {
  await runClient();
} else {
  // --- The test: three processes, nginx in front of them, the client above.

  function findNginx() {
    for (const dir of [...(process.env.PATH ?? "").split(path.delimiter), "/usr/sbin"]) {
      const file = path.join(dir, "nginx");
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {}
    }
    throw new Error("nginx is not installed: run tools/deps.sh");
  }

  function freePort() {
    return new Promise((resolve, reject) => {
      const server = net.createServer();
      server.once("error", reject);
      server.listen(0, "127.0.0.1", () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
  }

  // The nginx block of the man page's TLS section, as its lines read.
  function manPageNginxBlock() {
    const man = readFileSync(process.env.TOLV_MAN_PAGE, "utf8").split("\n");
    const start = man.indexOf("upstream tolv_memory {");
    assert.ok(start > 0, "the man page holds the nginx block");
    const end = man.indexOf(".fi", start);
    return man.slice(start, end).map((line) => line.replaceAll("\\-", "-")).join("\n");
  }

  // The README's nginx block (the fenced block that starts with the upstream), as written.
  function readmeNginxBlock() {
    const readme = readFileSync(path.join(process.env.TOLV_SOURCE_DIR, "README.md"), "utf8").split("\n");
    const fence = readme.indexOf("```nginx");
    assert.ok(fence > 0 && readme[fence + 1] === "upstream tolv_memory {", "the README holds the nginx block");
    const end = readme.indexOf("```", fence + 1);
    return readme.slice(fence + 1, end).join("\n");
  }

  // One service process on `db` listening on `port`; its standard error kept.
  function startProcess(db, port, key) {
    const child = spawn(serviceBinary(), ["--listen", `127.0.0.1:${port}`, "--allow-host", "memory.internal", "--db", db,
                                          "--log-format", "json"], {
      env: { ...process.env, TOLV_MEMORY_SERVICE_KEY: key }, stdio: ["ignore", "pipe", "pipe"],
    });
    const state = { child, port, log: "" };
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => { state.log += chunk; });
    state.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    state.listening = new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once("line", (line) => {
        if (line === `listening on 127.0.0.1:${port}`) resolve();
        else reject(new Error(`unexpected first line ${JSON.stringify(line)}: ${state.log}`));
      });
      state.exited.then(() => reject(new Error(`exited before listening: ${state.log}`)));
    });
    return state;
  }

  // The request ids each process logged.
  function idsOf(state) {
    const ids = new Set();
    for (const line of state.log.split("\n")) {
      try {
        const record = JSON.parse(line);
        if (record.request_id) ids.add(record.request_id);
      } catch {}
    }
    return ids;
  }

  describe("three processes behind nginx with TLS, round robin, as the README and the man page show it", () => {
    const temp = makeTempDir("tolv-lb-");
    const key = generateKey();
    const processes = [];
    let nginx;
    let nginxPort;
    let certs;

    before(async () => {
      certs = makeTestCertificates(temp.dir);
      const db = path.join(temp.dir, "memories.db");
      const ports = [await freePort(), await freePort(), await freePort()];
      // The first makes the schema; the others open it after.
      processes.push(startProcess(db, ports[0], key));
      await processes[0].listening;
      for (const port of ports.slice(1)) processes.push(startProcess(db, port, key));
      await Promise.all(processes.map((p) => p.listening));

      nginxPort = await freePort();
      // The README's block is the one run; the man page shows the same.
      const readmeBlock = readmeNginxBlock();
      assert.equal(manPageNginxBlock(), readmeBlock, "the man page's nginx block is the README's");
      let block = readmeBlock
        .replace("listen 443 ssl;", `listen 127.0.0.1:${nginxPort} ssl;`)
        .replace("ssl_certificate /etc/nginx/memory.pem;", `ssl_certificate ${certs.cert};`)
        .replace("ssl_certificate_key /etc/nginx/memory.key;", `ssl_certificate_key ${certs.key};`);
      ["8787", "8788", "8789"].forEach((port, i) => { block = block.replace(`127.0.0.1:${port};`, `127.0.0.1:${ports[i]};`); });
      const dir = path.join(temp.dir, "nginx");
      mkdirSync(dir);
      const conf = path.join(dir, "nginx.conf");
      writeFileSync(conf, [
        `pid ${dir}/nginx.pid;`, `error_log ${dir}/error.log warn;`, "events { worker_connections 256; }", "http {",
        `access_log ${dir}/access.log;`,
        ...["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((name) => `${name}_temp_path ${dir}/${name};`),
        block, "}", "",
      ].join("\n"));
      execFileSync(findNginx(), ["-t", "-q", "-p", dir, "-c", conf, "-g", "daemon off; master_process off;"], { stdio: "pipe" });
      nginx = spawn(findNginx(), ["-p", dir, "-c", conf, "-g", "daemon off; master_process off;"], { stdio: ["ignore", "ignore", "pipe"] });
      // Ready once it answers the health question through its TLS.
      for (let i = 0; ; ++i) {
        const up = await new Promise((resolve) => {
          const socket = net.connect(nginxPort, "127.0.0.1", () => { socket.end(); resolve(true); });
          socket.once("error", () => resolve(false));
        });
        if (up) break;
        assert.ok(i < 100, `nginx did not listen: ${readFileSync(path.join(dir, "error.log"), "utf8")}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    });

    after(async () => {
      nginx?.kill("SIGTERM");
      for (const p of processes) p.child.kill("SIGTERM");
      await Promise.all(processes.map((p) => p.exited));
      temp.remove();
    });

    test("the page, an SDK v1 session and stateless requests go on across all three, and past one killed", kTimeout, async () => {
      const victim = processes[1];
      const child = spawn(process.execPath, [fileURLToPath(import.meta.url)], {
        env: { ...process.env, NODE_EXTRA_CA_CERTS: certs.ca, TOLV_LB_URL: `https://localhost:${nginxPort}`, TOLV_LB_KEY: key,
               TOLV_LB_VICTIM: String(victim.child.pid) },
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      let err = "";
      child.stdout.on("data", (chunk) => { out += chunk; });
      child.stderr.on("data", (chunk) => { err += chunk; });
      await new Promise((resolve) => child.once("exit", resolve));
      const line = out.trim().split("\n").pop() ?? "";
      let result;
      try {
        result = JSON.parse(line);
      } catch {
        assert.fail(`the client printed no result:\n${out}\n${err}`);
      }
      // The others stop cleanly, every line of their logs written.
      for (const p of processes) p.child.kill("SIGTERM");
      const ended = await Promise.all(processes.map((p) => p.exited));
      const logs = processes.map((p) => p.log).join("\n");
      assert.deepEqual(result.failures, [], `${err}\nservice logs:\n${logs}`);
      assert.deepEqual(ended, [{ code: 0, signal: null }, { code: null, signal: "SIGKILL" }, { code: 0, signal: null }]);

      const ids = processes.map(idsOf);
      const servedBy = (requestIds) => new Set(requestIds.map((id) => ids.findIndex((set) => set.has(id))));
      for (const flow of ["page", "sdk", "stateless"]) {
        const before = servedBy(result.seen.before[flow]);
        assert.deepEqual([...before].sort(), [0, 1, 2], `${flow} before the kill: served by ${[...before]}`);
        const afterKill = servedBy(result.seen.after[flow]);
        assert.ok(!afterKill.has(1) && afterKill.size >= 1 && !afterKill.has(-1),
                  `${flow} after the kill: served by ${[...afterKill]}`);
      }
      for (const p of processes) assert.doesNotMatch(p.log, new RegExp(key), "no key in a log");
    });
  });
}
