// MCP over standard input and output: newline-delimited JSON-RPC, one message per line.
//
//   std::string error = serveStdio(0, 1, context);   // returns at the end of the input
//
// Only protocol messages are written to the output, one per line, each written out at once;
// nothing is logged there. Change notifications go out between messages: for each open
// subscriptions/listen request (2026-07-28; ended by notifications/cancelled naming it) and for
// the 2025 session (list_changed once it is initialized, updated for its resources/subscribe
// URIs), whenever a commit reached the database, from this process or another, within
// limits::kWatchInterval. A line longer than `maxLineBytes` is answered with a parse error
// and skipped as it streams past, never held whole. Blank lines are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "service/core/limits.h"
#include "service/mcp/context.h"

namespace service {

/// Longest message line accepted, in bytes.
inline constexpr std::size_t kMaxStdioLineBytes = limits::kStdioLine.bytes();

/// Reads messages from `inputFd` and writes the answers to `outputFd` until the input ends.
/// Returns "" at the end of the input, else what failed (a read or write error). `log`, when
/// set, receives a line for each oversized message.
std::string serveStdio(int inputFd, int outputFd, const McpContext& context,
                       std::size_t maxLineBytes = kMaxStdioLineBytes,
                       const std::function<void(const std::string&)>& log = {});

}  // namespace service
