// The official MCP TypeScript SDK (v1, the 2025 revisions) as the client of a built
// tolv-memory-service, over Streamable HTTP and over stdio: handshake, tool schemas, remember /
// recall / forget, failures as isError results, prompts and completion; and the HTTP endpoint's
// refusals (no key, a foreign Host or Origin, limits of the HTTP layer as JSON-RPC errors).
// Run: node --test sdk_client_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary).
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { ResourceListChangedNotificationSchema, ResourceUpdatedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Ajv2020 } from "ajv/dist/2020.js";
import { Ajv } from "ajv";

import { makeTempDir, serviceBinary, startService } from "./service.mjs";

const kTools = ["tolv_remember", "tolv_recall", "tolv_list", "tolv_update", "tolv_forget"];
const kTimeout = { timeout: 20000 };

/// Compiles a tool schema with the JSON Schema dialect it names (2020-12 when it names none,
/// as MCP prescribes); throws when it is not a valid schema.
function compileSchema(schema) {
  const dialect = schema.$schema ?? "";
  const ajv = dialect.includes("draft-07") ? new Ajv({ strict: false }) : new Ajv2020({ strict: false });
  return ajv.compile(schema);
}

/// The text rendering of a tool result: every text item joined.
function resultText(result) {
  return (result.content ?? [])
    .filter((item) => item.type === "text")
    .map((item) => item.text)
    .join("\n");
}

/// One call that must succeed; its structuredContent is checked against the tool's outputSchema.
async function callOk(session, name, args) {
  const result = await session.client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${resultText(result)}`);
  assert.ok(resultText(result).length > 0, `${name}: no text rendering`);
  assert.equal(typeof result.structuredContent, "object", `${name}: no structuredContent`);
  const validate = session.outputValidators.get(name);
  assert.ok(validate(result.structuredContent), `${name}: ${JSON.stringify(validate.errors)}`);
  return result.structuredContent;
}

/// One call that must come back as an isError result with a message (never a protocol error).
async function callFails(session, name, args, messagePattern) {
  const result = await session.client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} ${JSON.stringify(args)} should fail: ${JSON.stringify(result)}`);
  const text = resultText(result);
  assert.ok(text.length > 0, "an error result says what went wrong");
  if (messagePattern) assert.match(text, messagePattern);
  return text;
}

// The remember / recall / forget round trip and the failures, the same over both transports.
// `connect` resolves to { client, transport, errors: [] }.
function describeTransport(name, connect) {
  describe(`SDK client over ${name}`, () => {
    const session = { outputValidators: new Map() };
    const transportErrors = [];

    before(async () => {
      Object.assign(session, await connect());
      session.client.onerror = (error) => transportErrors.push(error);
    });
    after(async () => {
      await session.client?.close();
      await session.cleanup?.();
    });

    test("initialize negotiates a published revision and offers tools", kTimeout, () => {
      const info = session.client.getServerVersion();
      assert.equal(typeof info?.name, "string");
      assert.equal(typeof info?.version, "string");
      assert.ok(session.client.getServerCapabilities()?.tools, "tools capability");
      if (session.transport.protocolVersion !== undefined) {
        assert.ok(["2025-03-26", "2025-06-18", "2025-11-25"].includes(session.transport.protocolVersion));
      }
    });

    test("ping answers an empty result", kTimeout, async () => {
      assert.deepEqual(await session.client.ping(), {});
    });

    test("tools/list names the five tools with valid input and output schemas", kTimeout, async () => {
      const { tools } = await session.client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name).sort(), [...kTools].sort());
      for (const tool of tools) {
        assert.ok(tool.description?.length > 0, `${tool.name}: description`);
        for (const key of ["inputSchema", "outputSchema"]) {
          const schema = tool[key];
          assert.equal(schema?.type, "object", `${tool.name}.${key} is an object schema`);
          assert.doesNotThrow(() => compileSchema(schema), `${tool.name}.${key} compiles`);
        }
        session.outputValidators.set(tool.name, compileSchema(tool.outputSchema));
      }
      const remember = tools.find((tool) => tool.name === "tolv_remember");
      assert.ok(remember.inputSchema.required?.includes("content"), "tolv_remember needs content");
      const recall = tools.find((tool) => tool.name === "tolv_recall");
      assert.ok(recall.inputSchema.required?.includes("query"), "tolv_recall needs query");
      const forget = tools.find((tool) => tool.name === "tolv_forget");
      assert.ok(forget.inputSchema.required?.includes("id"), "tolv_forget needs id");
    });

    test("remember, recall finds it first, forget, recall no longer finds it", kTimeout, async () => {
      if (session.outputValidators.size === 0) {
        for (const tool of (await session.client.listTools()).tools) {
          session.outputValidators.set(tool.name, compileSchema(tool.outputSchema));
        }
      }
      // Neighbours that share some words, so that "first" means ranking, not being alone.
      const neighbours = [
        "The gateway retries webhook deliveries three times before giving up.",
        "Webhook payloads are signed; the gateway checks the signature header.",
        "Deployment notes: the staging gateway runs on two nodes.",
      ];
      for (const content of neighbours) {
        await callOk(session, "tolv_remember", { content, type: "observation", tags: [], confidence: 0.5, project: "gateway" });
      }
      const target = {
        content: `Decision (${name}): webhook retries back off exponentially with jitter, capped at ten minutes.`,
        type: "decision",
        tags: ["webhooks", "retry"],
        project: "gateway",
        confidence: 0.9,
      };
      const stored = await callOk(session, "tolv_remember", target);
      assert.ok(Number.isInteger(stored.id) && stored.id > 0, `id: ${JSON.stringify(stored)}`);
      assert.equal(stored.duplicate, false);

      // The same memory once more is recognised as a duplicate of the first.
      const again = await callOk(session, "tolv_remember", target);
      assert.equal(again.duplicate, true);
      assert.equal(again.id, stored.id);

      const found = await callOk(session, "tolv_recall", { query: "webhook retries jitter" });
      assert.ok(found.results.length >= 1, JSON.stringify(found));
      const first = found.results[0];
      assert.equal(first.id, stored.id, `best first: ${JSON.stringify(found.results.map((r) => r.id))}`);
      assert.equal(first.type, "decision");
      assert.equal(first.project, "gateway");
      assert.deepEqual(first.tags, ["webhooks", "retry"]);
      assert.equal(first.content, target.content);
      assert.ok(first.highlights.length >= 1, "the matched words come as ranges of the snippet");
      for (const [start, length] of first.highlights) {
        assert.match(first.snippet.slice(start, start + length), /^(webhook|retr|jitter)/i, JSON.stringify(first));
      }

      // Filters narrow the search; words that look like search syntax are plain words.
      const filtered = await callOk(session, "tolv_recall", { query: "webhook", type: "decision", limit: 5 });
      assert.deepEqual(filtered.results.map((r) => r.id), [stored.id]);
      await callOk(session, "tolv_recall", { query: 'webhook AND "retries OR NEAR(' });

      // The memory is a resource too: listed among the newest and readable by its URI.
      const { resources } = await session.client.listResources();
      assert.ok(resources.some((resource) => resource.uri === stored.uri), JSON.stringify(resources));
      const read = await session.client.readResource({ uri: stored.uri });
      assert.equal(read.contents[0].uri, stored.uri);
      assert.match(read.contents[0].text, /exponentially with jitter/);

      const forgotten = await callOk(session, "tolv_forget", { id: stored.id });
      assert.equal(forgotten.id, stored.id);
      assert.equal(forgotten.forgotten, true);

      const afterForget = await callOk(session, "tolv_recall", { query: "webhook retries jitter" });
      assert.ok(!afterForget.results.some((r) => r.id === stored.id), JSON.stringify(afterForget));
      assert.ok(afterForget.results.length >= 1, "the neighbours are still there");
      await assert.rejects(session.client.readResource({ uri: stored.uri }), /-32002|not found/i);

      // Forgetting the same id again is a tool failure, not a protocol error.
      await callFails(session, "tolv_forget", { id: stored.id });
    });

    test("bad calls are isError results with a message", kTimeout, async () => {
      const memory = { content: "x", type: "decision", tags: [], confidence: 0.5 };
      const cases = [
        ["tolv_remember", { ...memory, type: "nonsense" }, /type/i],
        ["tolv_remember", { ...memory, content: undefined }, /content/i],
        ["tolv_remember", { ...memory, confidence: 7 }, /confidence/i],
        ["tolv_remember", { ...memory, tags: "a,b" }, /tags/i],
        ["tolv_recall", {}, /query/i],
        ["tolv_recall", { query: "x", limit: 1000 }, /limit/i],
        ["tolv_forget", { id: 987654321 }, null],
        ["tolv_forget", { id: "seven" }, /id/i],
      ];
      for (const [tool, args, pattern] of cases) {
        await callFails(session, tool, args, pattern);
      }
      // A tool the server does not have is a protocol error, as 2025-06-18 on prescribes.
      await assert.rejects(session.client.callTool({ name: "no_such_tool", arguments: {} }), /-32602|Unknown tool/);
    });

    test("prompts and completion come from the store", kTimeout, async () => {
      await callOk(session, "tolv_remember", { content: `Open bug (${name}): login loops`, type: "bug", tags: ["auth"],
                                               confidence: 0.6, project: "portal" });
      const brief = await session.client.getPrompt({ name: "project_brief", arguments: { project: "portal" } });
      assert.match(brief.messages[0].content.text, /login loops/);
      const tags = await session.client.complete({
        ref: { type: "ref/prompt", name: "what_do_we_know" },
        argument: { name: "topic", value: "au" },
      });
      assert.deepEqual(tags.completion.values, ["auth"]);
    });

    test("the session hears of memories another client stores and changes", kTimeout, async () => {
      assert.equal(session.client.getServerCapabilities()?.resources?.subscribe, true);
      const stored = await callOk(session, "tolv_remember", { content: `Watched (${name})`, type: "plan" });
      await session.client.subscribeResource({ uri: stored.uri });
      const listChanged = new Promise((resolve) =>
        session.client.setNotificationHandler(ResourceListChangedNotificationSchema, resolve));
      const updated = new Promise((resolve) =>
        session.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
          if (n.params.uri === stored.uri) resolve(n);
        }));
      // The importer's REST call, through another process on the same database.
      const answer = await fetch(`${session.other.url}/api/v1/mcp/tools/call`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${session.other.key}` },
        body: JSON.stringify({ server: "elsewhere", tool: "tolv_remember",
                               arguments: { content: `Stored elsewhere (${name})`, type: "plan", tags: [], confidence: 1 } }),
      });
      assert.equal(answer.status, 200, await answer.text());
      await listChanged;
      await callOk(session, "tolv_update", { id: stored.id, content: `Watched and changed (${name})` });
      await updated;
    });

    test("the transport saw no stray output or protocol error", kTimeout, () => {
      assert.deepEqual(transportErrors.map(String), []);
    });
  });
}

describeTransport("Streamable HTTP", async () => {
  const service = await startService();
  const client = new Client({ name: "tolv-sdk-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${service.url}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${service.key}` } },
  });
  try {
    await client.connect(transport);
  } catch (error) {
    await service.stop();
    throw new Error(`${error.message}\nservice log:\n${service.stderr()}`);
  }
  const other = await startService({ dbPath: service.dbPath });
  return { client, transport, other, cleanup: async () => { await other.stopCleanly(); await service.stopCleanly(); } };
});

describeTransport("stdio", async () => {
  const temp = makeTempDir();
  const client = new Client({ name: "tolv-sdk-test", version: "1.0.0" });
  const transport = new StdioClientTransport({
    command: serviceBinary(),
    args: ["--stdio", "--db", path.join(temp.dir, "memories.db")],
    stderr: "pipe",
  });
  let stderrText = "";
  transport.stderr?.on("data", (chunk) => {
    stderrText = (stderrText + chunk).slice(-65536);
  });
  try {
    await client.connect(transport);
  } catch (error) {
    temp.remove();
    throw new Error(`${error.message}\nservice log:\n${stderrText}`);
  }
  const other = await startService({ dbPath: path.join(temp.dir, "memories.db") });
  return { client, transport, other, cleanup: async () => { await other.stopCleanly(); temp.remove(); } };
});

/// One raw request to /mcp on a connection of its own; resolves to { status, headers, body }.
function rawRequest(port, method, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port, path: "/mcp", method, agent: false, headers }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
    });
    request.setTimeout(10000, () => request.destroy(new Error("no answer within 10 s")));
    request.on("error", reject);
    request.end(body);
  });
}

/// A JSON-RPC POST as MCP clients send it.
function rawPost(port, headers, body) {
  return rawRequest(port, "POST", { "Content-Type": "application/json", Accept: "application/json, text/event-stream", ...headers }, body);
}

describe("Streamable HTTP refusals", () => {
  let service;
  const initialize = JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
  });
  before(async () => {
    service = await startService();
  });
  after(async () => {
    await service?.stopCleanly();
  });

  test("the key is required: 401 with WWW-Authenticate", kTimeout, async () => {
    for (const headers of [{}, { Authorization: "Bearer wrong-key" }, { Authorization: service.key }]) {
      const answer = await rawPost(service.port, headers, initialize);
      assert.equal(answer.status, 401, `${JSON.stringify(headers)}: ${answer.body}`);
      assert.match(answer.headers["www-authenticate"] ?? "", /^Bearer/i);
    }
  });

  test("a session lives from initialize to DELETE", kTimeout, async () => {
    const auth = { Authorization: `Bearer ${service.key}` };
    const opened = await rawPost(service.port, auth, initialize);
    assert.equal(opened.status, 200, opened.body);
    const session = opened.headers["mcp-session-id"];
    assert.match(session ?? "", /^[\x21-\x7e]+$/, "a session id of visible ASCII");
    const ping = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" });
    const inSession = { ...auth, "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-11-25" };
    assert.equal((await rawPost(service.port, inSession, ping)).status, 200);
    assert.equal((await rawPost(service.port, { ...inSession, "MCP-Protocol-Version": "1999-01-01" }, ping)).status, 400);
    assert.equal((await rawRequest(service.port, "DELETE", inSession)).status, 200);
    assert.equal((await rawPost(service.port, inSession, ping)).status, 404, "an ended session is gone");
    assert.equal((await rawRequest(service.port, "GET", { ...auth, Accept: "text/event-stream" })).status, 405);
  });

  test("the HTTP layer's refusals of /mcp are JSON-RPC errors, of REST paths REST errors", kTimeout, async () => {
    const huge = { "X-Filler": "x".repeat(70 * 1024) };
    const mcp = await rawPost(service.port, huge, initialize);
    assert.equal(mcp.status, 431);
    const error = JSON.parse(mcp.body);
    assert.equal(error.jsonrpc, "2.0");
    assert.equal(typeof error.error.code, "number");
    const rest = await new Promise((resolve, reject) => {
      const request = http.request({ host: "127.0.0.1", port: service.port, path: "/api/v1/mcp/memories", method: "GET",
                                     agent: false, headers: huge }, (response) => {
        let text = "";
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, body: text }));
      });
      request.on("error", reject);
      request.end();
    });
    assert.equal(rest.status, 431);
    assert.equal(JSON.parse(rest.body).success, false);
  });

  test("a foreign Host or Origin is refused with 403 (DNS rebinding)", kTimeout, async () => {
    const auth = { Authorization: `Bearer ${service.key}` };
    const cases = [
      { Host: "evil.example.com" },
      { Host: `evil.example.com:${service.port}` },
      { Host: `127.0.0.1:${service.port}`, Origin: "http://evil.example.com" },
      { Host: `localhost:${service.port}`, Origin: `http://127.0.0.1.evil.example.com:${service.port}` },
    ];
    for (const headers of cases) {
      const answer = await rawPost(service.port, { ...auth, ...headers }, initialize);
      assert.equal(answer.status, 403, `${JSON.stringify(headers)}: ${answer.body}`);
    }
    // The names of this machine's loopback are accepted, with any port.
    for (const headers of [
      { Host: `127.0.0.1:${service.port}`, Origin: `http://127.0.0.1:${service.port}` },
      { Host: `localhost:${service.port}`, Origin: "http://localhost:3000" },
      { Host: `[::1]:${service.port}` },
    ]) {
      const answer = await rawPost(service.port, { ...auth, ...headers }, initialize);
      assert.equal(answer.status, 200, `${JSON.stringify(headers)}: ${answer.body}`);
    }
  });
});
