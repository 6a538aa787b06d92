// Routing of the HTTP server onto the handlers.
#include "service/routes.h"

#include <httplib.h>

#include <cstdio>

namespace service {

namespace {

constexpr const char* kJson = "application/json";

// Keep-alive: a run of the tool sends all its calls over one connection.
constexpr std::size_t kKeepAliveRequests = 10000;

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, kJson);
}

// A regular expression that matches exactly `text`.
std::string literalPattern(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void appendEscaped(std::string& line, std::string_view text) {
  if (text.empty()) {
    line += '-';
    return;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      line += buf;
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string formatLogLine(std::string_view timestamp, std::string_view method, std::string_view path, int status) {
  std::string line(timestamp);
  line += ' ';
  appendEscaped(line, method);
  line += ' ';
  appendEscaped(line, path);
  line += ' ';
  line += std::to_string(status);
  return line;
}

void installRoutes(httplib::Server& server, const ServiceContext& context, const std::string& basePath, LogSink log) {
  const std::string callPath = literalPattern(basePath + "/tools/call");
  const std::string listPath = literalPattern(basePath + "/memories");

  server.Post(callPath, [&context](const httplib::Request& req, httplib::Response& res) {
    send(res, handleToolsCall(context, req.get_header_value("Authorization"), req.body));
  });
  server.Get(listPath, [&context](const httplib::Request& req, httplib::Response& res) {
    send(res, handleListMemories(context, req.get_header_value("Authorization"), req.params));
  });

  // The other methods on the two paths get a 405 that names the one method served.
  const auto refuse = [](const char* allowed) {
    return [allowed](const httplib::Request& req, httplib::Response& res) {
      send(res, methodNotAllowedReply(req.method, allowed));
    };
  };
  server.Get(callPath, refuse("POST"));
  server.Put(callPath, refuse("POST"));
  server.Patch(callPath, refuse("POST"));
  server.Delete(callPath, refuse("POST"));
  server.Options(callPath, refuse("POST"));
  server.Post(listPath, refuse("GET"));
  server.Put(listPath, refuse("GET"));
  server.Patch(listPath, refuse("GET"));
  server.Delete(listPath, refuse("GET"));
  server.Options(listPath, refuse("GET"));

  // Statuses the library sets itself (no route, malformed request, body too large) get a JSON
  // body too; answers that already have one are left as they are.
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) {
      send(res, notFoundReply(req.method, req.path));
    } else {
      res.set_content(statusErrorBody(res.status), kJson);
    }
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, errorReply(500, "internal error"));
  });

  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_logger([log = std::move(log)](const httplib::Request& req, const httplib::Response& res) {
    log(formatLogLine(currentTimestamp(), req.method, req.path, res.status));
  });
}

}  // namespace service
