// How a store call that failed shows to an MCP client: the one table of it.
//
//   StoreCode       JSON-RPC error of a method         HTTP status where the binding answers
//                   (resources, prompts, completion)    itself (the members lookup)
//   notFound        -32602 Invalid params               404
//   badInput        -32602 Invalid params               400
//   conflict        -32603 Internal error               409
//   unavailable     -32603 Internal error               503 with Retry-After: 1
//   writesRefused   -32603 Internal error               503
//   full, failed    -32603 Internal error               500
//
// A tool call whose store call fails answers a result with isError, the tool's sentence and
// the store's message, whatever the code: the model reads it (tools.cpp).
#pragma once

#include "service/mcp/jsonrpc.h"
#include "service/store/store.h"

namespace service {

struct McpStoreFailure {
  int jsonRpcCode = 0;     // kJsonRpcInternalError or kJsonRpcInvalidParams
  int httpStatus = 500;    // of an answer the HTTP binding gives before any method runs
  bool retrySoon = false;  // that answer carries Retry-After: 1
};

/// The row of the table above for `code`.
McpStoreFailure mcpStoreFailure(StoreCode code);

/// The JSON-RPC error of a method whose store call failed: the table's code, and the message
/// "Internal error: " (or "Invalid params: ") and the store's.
McpMethodAnswer mcpStoreMethodFailure(const StoreError& error);

}  // namespace service
