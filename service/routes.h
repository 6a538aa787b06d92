// Connects the handlers to a cpp-httplib server: routes, JSON for every error status, the
// body size limit, keep-alive and one log line per request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/handlers.h"

namespace httplib {
class Server;
}

namespace service {

/// Receives one finished log line (without line end).
using LogSink = std::function<void(const std::string& line)>;

/// The log line of one request: UTC time, method, path and status, e.g.
/// "2025-03-01T09:30:00.250Z POST /api/v1/mcp/tools/call 200". Control characters and bytes
/// outside printable ASCII in the method or path are written as \xNN, so that one request is
/// always one line. Neither headers, bodies nor the query string are ever logged.
std::string formatLogLine(std::string_view timestamp, std::string_view method, std::string_view path, int status);

/// Registers POST {basePath}/tools/call and GET {basePath}/memories on `server` (405 for their
/// other methods, 404 for every other path, all in JSON), with the 1 MiB body limit and a logger
/// that hands each request's line to `log`. `basePath` is "" or starts with "/" and has no
/// trailing "/". `context` must outlive the server.
void installRoutes(httplib::Server& server, const ServiceContext& context, const std::string& basePath, LogSink log);

}  // namespace service
