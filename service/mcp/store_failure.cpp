// How a store call that failed shows to an MCP client (see store_failure.h).
#include "service/mcp/store_failure.h"

#include "service/mcp/jsonrpc.h"

namespace service {

// Turns a failed store call into what an MCP client sees: the switch picks a row, and the method
// failure below takes its JSON-RPC code, which also decides how the message begins.
McpStoreFailure mcpStoreFailure(StoreCode code) {
  switch (code) {
    case StoreCode::ok: break;
    case StoreCode::notFound: return {kJsonRpcInvalidParams, 404, false};
    case StoreCode::badInput: return {kJsonRpcInvalidParams, 400, false};
    case StoreCode::conflict: return {kJsonRpcInternalError, 409, false};
    case StoreCode::unavailable: return {kJsonRpcInternalError, 503, true};
    case StoreCode::writesRefused: return {kJsonRpcInternalError, 503, false};
    case StoreCode::full:
    case StoreCode::failed: break;
  }
  // Reached by full and failed, and by ok too: a success passed in still comes back as an internal
  // error.
  return {kJsonRpcInternalError, 500, false};
}

McpMethodAnswer mcpStoreMethodFailure(const StoreError& error) {
  const int code = mcpStoreFailure(error.code).jsonRpcCode;
  return mcpMethodFailure(code,
                          (code == kJsonRpcInvalidParams ? "Invalid params: " : "Internal error: ") + error.message);
}

}  // namespace service
