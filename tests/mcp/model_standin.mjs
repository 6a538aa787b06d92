// A stand-in for the model's API on 127.0.0.1, for running Claude Code's CLI with nothing past
// this machine: it records every request Claude Code sends to /v1/messages and answers each with
// the next scripted turn (a text, or a tool_use of a named tool), streamed as the Messages API
// streams. Every other path gets an empty JSON object.
import http from "node:http";

/// Starts the stand-in; resolves to { url, requests, script(turns), close() }. `requests` holds
/// each recorded body (parsed JSON). A turn is { text } or { tool: NAME, input: {...} }; with
/// no turn left the answer is a short text.
export async function startModelStandin() {
  const requests = [];
  let turns = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const path = (req.url ?? "").split("?")[0];
      if (req.method !== "POST" || !path.endsWith("/v1/messages")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end("{}");
        return;
      }
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {
        parsed = { unparsed: body };
      }
      requests.push(parsed);
      const turn = turns.shift() ?? { text: "Done." };
      answer(res, parsed, turn);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    script(list) {
      turns = [...list];
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function answer(res, request, turn) {
  const id = `msg_${Math.random().toString(36).slice(2)}`;
  const model = request.model ?? "claude-standin";
  const block = turn.tool
    ? { type: "tool_use", id: `toolu_${Math.random().toString(36).slice(2)}`, name: turn.tool, input: {} }
    : { type: "text", text: "" };
  const delta = turn.tool
    ? { type: "input_json_delta", partial_json: JSON.stringify(turn.input ?? {}) }
    : { type: "text_delta", text: turn.text };
  const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  if (request.stream === false || request.stream === undefined) {
    const content = turn.tool ? [{ ...block, input: turn.input ?? {} }] : [{ type: "text", text: turn.text }];
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ id, type: "message", role: "assistant", model, content,
                             stop_reason: turn.tool ? "tool_use" : "end_turn", stop_sequence: null, usage }));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const event = (name, data) => res.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
  event("message_start", { message: { id, type: "message", role: "assistant", model, content: [],
                                      stop_reason: null, stop_sequence: null, usage } });
  event("content_block_start", { index: 0, content_block: block });
  event("content_block_delta", { index: 0, delta });
  event("content_block_stop", { index: 0 });
  event("message_delta", { delta: { stop_reason: turn.tool ? "tool_use" : "end_turn", stop_sequence: null },
                           usage: { output_tokens: 5 } });
  event("message_stop", {});
  res.end();
}

/// Everything the model was shown in a request: its system prompt and every message's text, as
/// one string (tool results and hook context included).
export function shownText(request) {
  const parts = [];
  const walk = (value) => {
    if (typeof value === "string") parts.push(value);
    else if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === "object") Object.values(value).forEach(walk);
  };
  walk(request.system);
  walk(request.messages);
  return parts.join("\n");
}
