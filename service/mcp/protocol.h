// The dispatcher of the Model Context Protocol, independent of any transport: one incoming
// message and the session it belongs to in, the message to send back (if any) out. It answers
// the lifecycle itself and hands each method to the file that owns it (tools.h, resources.h,
// prompts.h); the messages' shapes are jsonrpc.h's, the revisions revisions.h's.
//
//   McpSession session;                       // one per client connection or HTTP session
//   McpContext context{&store, 2000};
//   if (auto answer = handleMcpMessage(session, context, line)) send(*answer);
//
// Two eras are served side by side, chosen per request:
//   2026-07-28   stateless: every request carries its revision and the client's capabilities in
//                params._meta; no initialize, no session, nothing kept between requests.
//                Results carry resultType (and cache hints where the revision asks for them);
//                ping, logging/setLevel and resources/subscribe are gone (-32601).
//   2025-11-25, 2025-06-18, 2025-03-26
//                a session: the revision negotiated in initialize; before it only initialize
//                and ping are served. Batches (JSON arrays) exist only in 2025-03-26.
// A request whose _meta names a revision is of the current era; every other one of the older.
// Tool failures are tool results with `isError`; an unknown tool is Invalid params (-32602).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/mcp/context.h"

namespace service {

/// The answer to one message text (a JSON object, or an array where batches exist), or
/// nothing when none is due (notifications, responses). Malformed JSON is answered -32700.
std::optional<std::string> handleMcpMessage(McpSession& session, const McpContext& context, std::string_view text);

/// The answer to a message already parsed, given to `done` once: at once, on this thread, before
/// this returns, for every message but a tools/call of a tool that writes (isMcpWriteCall); for
/// that one once the store has committed it, through context.post (on the thread that owns the
/// answers; never on the store's writer thread). The session and the message are used only until
/// this returns. A batch's requests are answered one after another, each waited for.
void handleMcpValueThen(McpSession& session, const McpContext& context, const nlohmann::json& message, McpEra era,
                        std::function<void(std::optional<nlohmann::ordered_json>)> done);

/// The same, waited for: the answer, with a write's result rendered on this thread.
std::optional<nlohmann::ordered_json> handleMcpValue(McpSession& session, const McpContext& context,
                                                     const nlohmann::json& message, McpEra era = McpEra::byMessage);

/// True when `message` is a tools/call of a tool that writes (McpToolEntry::readOnly false):
/// handleMcpValueThen answers it once the store has committed it.
bool isMcpWriteCall(const nlohmann::json& message);

/// True when `message` is a single initialize request (an object with an id).
bool isMcpInitializeRequest(const nlohmann::json& message);

}  // namespace service
