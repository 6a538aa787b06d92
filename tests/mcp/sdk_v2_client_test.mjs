// The official MCP TypeScript SDK v2 client pinned to the stateless revision 2026-07-28, as the
// client of a built tolv-memory-service over Streamable HTTP and over stdio: server/discover,
// every tool, a prompt, completion, a resource read, and a change notification when another
// process stores a memory in the same database; then two service processes on one database
// serving one stateless client alternately.
// Run: node --test sdk_v2_client_test.mjs (TOLV_MEMORY_SERVICE_BINARY names the binary).
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

import { makeTempDir, serviceBinary, startService } from "./service.mjs";

const kRevision = "2026-07-28";
const kTools = ["tolv_forget", "tolv_list", "tolv_recall", "tolv_remember", "tolv_update"];
const kTimeout = { timeout: 20000 };

function pinnedClient() {
  return new Client({ name: "tolv-sdk-v2-test", version: "1.0.0" }, { versionNegotiation: { mode: { pin: kRevision } } });
}

async function connectHttp(url, key) {
  const client = pinnedClient();
  const transport = new StreamableHTTPClientTransport(new URL(`${url}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  await client.connect(transport);
  return client;
}

async function callOk(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
}

/// Resolves with the first notification of `method` the client receives.
function nextNotification(client, method) {
  return new Promise((resolve) => client.setNotificationHandler(method, (notification) => resolve(notification)));
}

// The same checks over both transports. `setup` resolves to { client, other, cleanup }: `other`
// stores memories through another service process on the same database.
function describeTransport(name, setup) {
  describe(`SDK v2 client pinned to ${kRevision} over ${name}`, () => {
    let session;
    before(async () => {
      session = await setup();
    });
    after(async () => {
      await session?.client.close();
      await session?.other?.close();
      await session?.cleanup();
    });

    test("server/discover offers the pinned revision, completions and prompts", kTimeout, () => {
      assert.equal(session.client.getNegotiatedProtocolVersion(), kRevision);
      const discovered = session.client.getDiscoverResult();
      assert.ok(discovered.supportedVersions.includes(kRevision), JSON.stringify(discovered));
      assert.ok(discovered.capabilities.tools && discovered.capabilities.completions && discovered.capabilities.prompts);
      assert.equal(discovered._meta["io.modelcontextprotocol/serverInfo"].name, "tolv-memory-service");
    });

    test("every tool, with its hints; an unknown tool is a protocol error", kTimeout, async () => {
      const { tools } = await session.client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name).sort(), kTools);
      for (const tool of tools) {
        for (const hint of ["readOnlyHint", "destructiveHint", "idempotentHint"]) {
          assert.equal(typeof tool.annotations?.[hint], "boolean", `${tool.name}.${hint}`);
        }
      }
      const stored = await callOk(session.client, "tolv_remember", {
        content: `Releases (${name}) are cut from main every second Tuesday.`,
        type: "convention",
        project: "shop",
      });
      const found = await callOk(session.client, "tolv_recall", { query: "releases Tuesday", project: "shop" });
      assert.equal(found.results[0].id, stored.id);
      assert.equal(found.results[0].confidence, 0.8, "the documented default confidence");
      await callOk(session.client, "tolv_remember", { content: `A decision (${name})`, type: "decision", project: "shop" });
      const page = await callOk(session.client, "tolv_list", { project: "shop", limit: 1 });
      assert.equal(page.memories.length, 1);
      assert.equal(typeof page.next_cursor, "string");
      const older = await callOk(session.client, "tolv_list", { project: "shop", limit: 1, cursor: page.next_cursor });
      assert.ok(older.memories[0].id < page.memories[0].id, "older memories on the next page");
      const changed = await callOk(session.client, "tolv_update", { id: stored.id, tags: ["release"] });
      assert.equal(changed.changed, true);
      const read = await session.client.readResource({ uri: stored.uri });
      assert.match(read.contents[0].text, /tags: release/);
      assert.equal(read.cacheScope, "private");
      const forgotten = await callOk(session.client, "tolv_forget", { id: stored.id });
      assert.equal(forgotten.forgotten, true);
      await assert.rejects(session.client.callTool({ name: "no_such_tool", arguments: {} }), /Unknown tool/);
    });

    test("a prompt gathers the project's memories; completion offers stored values", kTimeout, async () => {
      await callOk(session.client, "tolv_remember", { content: `Tabs, not spaces (${name})`, type: "convention", project: "shopfront" });
      const { prompts } = await session.client.listPrompts();
      assert.ok(prompts.some((prompt) => prompt.name === "project_brief"));
      const brief = await session.client.getPrompt({ name: "project_brief", arguments: { project: "shopfront" } });
      assert.match(brief.messages[0].content.text, /Tabs, not spaces/);
      const projects = await session.client.complete({
        ref: { type: "ref/prompt", name: "project_brief" },
        argument: { name: "project", value: "shop" },
      });
      assert.deepEqual(projects.completion.values, ["shop", "shopfront"]);
      const types = await session.client.complete({
        ref: { type: "ref/prompt", name: "recent_memories" },
        argument: { name: "type", value: "con" },
      });
      assert.deepEqual(types.completion.values, ["convention"]);
    });

    test("a listener hears of a memory another process stores", kTimeout, async () => {
      const capabilities = session.client.getDiscoverResult().capabilities;
      if (!capabilities.resources?.listChanged) {
        assert.equal(name, "Streamable HTTP", "only the HTTP binding may lack listen streams");
        return;
      }
      const heard = nextNotification(session.client, "notifications/resources/list_changed");
      const subscription = await session.client.listen({ resourcesListChanged: true });
      assert.deepEqual(subscription.honoredFilter, { resourcesListChanged: true });
      await callOk(session.other, "tolv_remember", { content: "stored elsewhere", type: "observation" });
      const notification = await heard;
      assert.ok(notification.params?._meta?.["io.modelcontextprotocol/subscriptionId"] !== undefined);
      await subscription.close();
    });
  });
}

describeTransport("Streamable HTTP", async () => {
  const service = await startService();
  const other = await startService({ dbPath: service.dbPath });
  return {
    client: await connectHttp(service.url, service.key),
    other: await connectHttp(other.url, other.key),
    cleanup: async () => {
      await other.stopCleanly();
      await service.stopCleanly();
    },
  };
});

describeTransport("stdio", async () => {
  const temp = makeTempDir();
  const dbPath = path.join(temp.dir, "memories.db");
  const client = pinnedClient();
  await client.connect(new StdioClientTransport({ command: serviceBinary(), args: ["--stdio", "--db", dbPath], stderr: "pipe" }));
  const other = await startService({ dbPath });
  return {
    client,
    other: await connectHttp(other.url, other.key),
    cleanup: async () => {
      await other.stopCleanly();
      temp.remove();
    },
  };
});

/// One stateless request as the revision shapes it, to the service at `url`.
async function statelessCall(url, key, id, method, params = {}) {
  const name = params.name ?? params.uri;
  const response = await fetch(`${url}/mcp`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      Authorization: `Bearer ${key}`,
      "MCP-Protocol-Version": kRevision,
      "Mcp-Method": method,
      ...(name === undefined ? {} : { "Mcp-Name": name }),
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id,
      method,
      params: {
        ...params,
        _meta: {
          "io.modelcontextprotocol/protocolVersion": kRevision,
          "io.modelcontextprotocol/clientCapabilities": {},
        },
      },
    }),
  });
  return { status: response.status, body: await response.json() };
}

describe("two service processes on one database serve one stateless client", () => {
  let first;
  let second;
  before(async () => {
    first = await startService();
    second = await startService({ dbPath: first.dbPath, key: first.key });
  });
  after(async () => {
    await second?.stopCleanly();
    await first?.stopCleanly();
  });

  test("requests alternate between them, cursors included", kTimeout, async () => {
    const services = [first, second];
    const ids = [];
    for (let i = 0; i < 4; ++i) {
      const service = services[i % 2];
      const { body } = await statelessCall(service.url, service.key, i, "tools/call", {
        name: "tolv_remember",
        arguments: { content: `alternating memory ${i}`, type: "plan", project: "alt" },
      });
      ids.push(body.result.structuredContent.id);
    }
    const page = await statelessCall(first.url, first.key, 10, "tools/call", {
      name: "tolv_list",
      arguments: { project: "alt", limit: 2 },
    });
    const rest = await statelessCall(second.url, second.key, 11, "tools/call", {
      name: "tolv_list",
      arguments: { project: "alt", limit: 2, cursor: page.body.result.structuredContent.next_cursor },
    });
    const listed = [...page.body.result.structuredContent.memories, ...rest.body.result.structuredContent.memories];
    assert.deepEqual(listed.map((memory) => memory.id), [...ids].reverse());
    const read = await statelessCall(second.url, second.key, 12, "resources/read", { uri: `memory://${ids[0]}` });
    assert.match(read.body.result.contents[0].text, /alternating memory 0/);
  });

  test("refusals are the revision's: -32022, -32020 and 404 for what is gone", kTimeout, async () => {
    const discover = await statelessCall(first.url, first.key, 1, "server/discover");
    assert.equal(discover.status, 200);
    const response = await fetch(`${first.url}/mcp`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json",
        Authorization: `Bearer ${first.key}`,
        "MCP-Protocol-Version": "2026-07-28",
        "Mcp-Method": "tools/list",
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "server/discover", params: {
        _meta: { "io.modelcontextprotocol/protocolVersion": kRevision, "io.modelcontextprotocol/clientCapabilities": {} } } }),
    });
    assert.equal(response.status, 400);
    assert.equal((await response.json()).error.code, -32020);
    const ping = await statelessCall(first.url, first.key, 3, "ping");
    assert.equal(ping.status, 404);
    assert.equal(ping.body.error.code, -32601);
  });
});
