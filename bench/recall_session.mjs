// A lean MCP client over Streamable HTTP for the recall benchmarks: keep-alive connections to
// 127.0.0.1, JSON answers only.
//
//   const session = await openSession(service, 16);  // service from tests/mcp/service.mjs
//   const found = await session.call("tolv_recall", { query: "deploy steps" });
import http from "node:http";

export /// An MCP session over keep-alive connections: initialize, then `call(name, args)`.
async function openSession(service, sockets) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: sockets });
  let sessionId = null;
  let nextId = 1;
  const post = (message) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify(message);
      const headers = {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        Authorization: `Bearer ${service.key}`,
        "MCP-Protocol-Version": "2025-11-25",
        "Content-Length": Buffer.byteLength(body),
      };
      if (sessionId) headers["Mcp-Session-Id"] = sessionId;
      const request = http.request({ host: "127.0.0.1", port: service.port, path: "/mcp", method: "POST", agent, headers }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          if (response.statusCode === 202) return resolve({ headers: response.headers, message: null });
          if (response.statusCode !== 200) return reject(new Error(`HTTP ${response.statusCode}: ${text}`));
          resolve({ headers: response.headers, message: JSON.parse(text) });
        });
      });
      request.setTimeout(30000, () => request.destroy(new Error("no answer within 30 s")));
      request.on("error", reject);
      request.end(body);
    });
  const opened = await post({
    jsonrpc: "2.0",
    id: nextId++,
    method: "initialize",
    params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "tolv-recall-bench", version: "1" } },
  });
  sessionId = opened.headers["mcp-session-id"] ?? null;
  await post({ jsonrpc: "2.0", method: "notifications/initialized" });
  const call = async (name, args) => {
    const { message } = await post({ jsonrpc: "2.0", id: nextId++, method: "tools/call", params: { name, arguments: args } });
    if (message.error) throw new Error(`${name}: ${JSON.stringify(message.error)}`);
    if (message.result.isError) throw new Error(`${name}: ${JSON.stringify(message.result.content)}`);
    return message.result.structuredContent;
  };
  return { call, close: () => agent.destroy() };
}

