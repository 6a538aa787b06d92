// The values that cross between the HTTP transport and the protocol handlers: one parsed request
// in, one answer out. Handlers see only these, so they are tested without a socket.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

/// Query parameters of a request, name to value (a name may repeat), percent-decoded.
using QueryParams = std::multimap<std::string, std::string>;

/// One HTTP request as the transport read it: framing already checked, body complete.
struct HttpRequest {
  std::string method;                                        // e.g. "POST"
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target without the query, not decoded
  QueryParams query;                                         // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  std::string peer;  // the client's address, "HOST:PORT" (for logs only)
};

/// The value of the first header called `name` (any letter case), or null when there is none.
const std::string* findHeader(const HttpRequest& request, std::string_view name);

/// One HTTP answer: status, body, content type and any further headers. The transport adds
/// Content-Length, Connection and, when the client offers gzip, compresses the body.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
};

}  // namespace service
