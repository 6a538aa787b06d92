// What a message of MCP is answered within: the session of its client (2025 era) and what the
// protocol needs besides (the store, the caller, what the transport offers).
#pragma once

#include <string>
#include <vector>

#include "service/mcp/revisions.h"
#include "service/mcp/subscriptions.h"
#include "service/mcp/task_queue.h"
#include "service/store/store.h"

namespace service {

/// What one client has agreed with the server so far.
struct McpSession {
  std::string protocolVersion;  // empty until initialize is answered
  bool initialized = false;     // the client sent notifications/initialized
  std::string clientName;       // from initialize's clientInfo, cut to 200 bytes
  std::string clientVersion;
  // What resources/subscribe asked for, each as it was when acknowledged; at most
  // kMaxMcpSubscriptions.
  std::vector<McpWatchedResource> subscriptions;
};

/// What the protocol needs besides the session.
struct McpContext {
  Store* store = nullptr;
  int recallChars = 2000;  // content bytes of each recall result
  std::string serverName = "tolv-memory-service";
  std::string serverVersion = kMcpServerVersion;
  // The transport delivers change notifications (subscriptions/listen, resources/subscribe):
  // declared in the capabilities only then.
  bool changeNotifications = false;
  // Who the request's key names: what it remembers is theirs, what it reads is what they may see.
  Caller caller = Caller::owner();
  // Where the answer to a write is made once the store has committed it (handleMcpValueThen):
  // the transport's thread that owns the answers. Unset: wherever the store answers.
  McpPost post = nullptr;
};

/// How a request is to be read: by what it carries, or (on HTTP, when MCP-Protocol-Version names
/// the stateless revision) as one of the current era whatever it carries.
enum class McpEra { byMessage, stateless };

}  // namespace service
