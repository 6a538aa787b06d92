// The official MCP TypeScript SDK (v1) over Streamable HTTP with TLS: a built tolv-memory-service
// started with --tls-cert/--tls-key and a certificate of a throw-away CA, the client in a Node
// process of its own that trusts that CA through NODE_EXTRA_CA_CERTS (read at Node's start);
// it lists the tools, remembers and recalls. Without the CA the client is refused.
// Run: node --test sdk_tls_client_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { makeTempDir, makeTestCertificates, startService } from "./service.mjs";

const kTimeout = { timeout: 30000 };

// Client mode: the child process this test starts. Prints one JSON line with what it saw.
async function runClient(url, key) {
  const client = new Client({ name: "tolv-sdk-tls-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  try {
    await client.connect(transport);
    const { tools } = await client.listTools();
    const content = "Decision: the memory service speaks TLS itself, with a certificate from the team's CA.";
    const stored = await client.callTool({
      name: "tolv_remember",
      arguments: { content, type: "decision", tags: ["tls"], confidence: 0.9, project: "infra" },
    });
    const recalled = await client.callTool({ name: "tolv_recall", arguments: { query: "certificate team CA" } });
    await client.close();
    console.log(JSON.stringify({
      tools: tools.map((tool) => tool.name).sort(),
      stored: stored.structuredContent,
      recalled: recalled.structuredContent,
      content,
    }));
  } catch (error) {
    console.log(JSON.stringify({ error: String(error?.cause?.code ?? error?.cause?.message ?? error?.message) }));
  }
}

if (process.env.TOLV_TLS_CLIENT_URL) {
  await runClient(process.env.TOLV_TLS_CLIENT_URL, process.env.TOLV_TLS_CLIENT_KEY);
} else {
  // Runs this file in client mode against `url`; `ca` (or none) in NODE_EXTRA_CA_CERTS.
  function runClientProcess(url, key, ca) {
    const env = { ...process.env, TOLV_TLS_CLIENT_URL: url, TOLV_TLS_CLIENT_KEY: key };
    delete env.NODE_EXTRA_CA_CERTS;
    if (ca) env.NODE_EXTRA_CA_CERTS = ca;
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url)], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => { out += chunk; });
    child.stderr.on("data", (chunk) => { err += chunk; });
    return new Promise((resolve, reject) => {
      child.once("error", reject);
      child.once("exit", (code) => {
        const line = out.trim().split("\n").pop() ?? "";
        try {
          resolve(JSON.parse(line));
        } catch {
          reject(new Error(`client exited ${code} without a result:\n${out}\n${err}`));
        }
      });
    });
  }

  describe("SDK client over Streamable HTTP with TLS", () => {
    const temp = makeTempDir("tolv-mcp-tls-");
    let certs;
    let service;

    before(async () => {
      certs = makeTestCertificates(temp.dir);
      service = await startService({ extraArgs: ["--tls-cert", certs.cert, "--tls-key", certs.key] });
    });
    after(async () => {
      await service?.stopCleanly();
      temp.remove();
    });

    test("lists the tools, remembers and recalls through the CA the client trusts", kTimeout, async () => {
      const url = `https://127.0.0.1:${service.port}/mcp`;
      const seen = await runClientProcess(url, service.key, certs.ca);
      assert.equal(seen.error, undefined, `${seen.error}\nservice log:\n${service.stderr()}`);
      assert.deepEqual(seen.tools, ["tolv_forget", "tolv_list", "tolv_recall", "tolv_remember", "tolv_update"]);
      assert.ok(Number.isInteger(seen.stored.id) && seen.stored.id > 0, JSON.stringify(seen.stored));
      assert.equal(seen.recalled.results[0]?.id, seen.stored.id, JSON.stringify(seen.recalled));
      assert.equal(seen.recalled.results[0].content, seen.content);
      assert.match(service.stderr(), /TLS on \(TLS 1\.2 and 1\.3\), certificate /);
    });

    test("a client without the CA is refused the certificate, and the service goes on", kTimeout, async () => {
      const url = `https://127.0.0.1:${service.port}/mcp`;
      const refused = await runClientProcess(url, service.key, null);
      assert.match(refused.error ?? "", /UNABLE_TO_(VERIFY_LEAF_SIGNATURE|GET_ISSUER_CERT)/, JSON.stringify(refused));
      const again = await runClientProcess(url, service.key, certs.ca);
      assert.equal(again.error, undefined, again.error);
    });
  });
}
