// Host and Origin checks against DNS rebinding, for every endpoint a browser may reach: a page
// of another site that reaches a loopback service under its own name sends that name in Host
// (and its own origin in Origin), so both must name this machine or a host the user allowed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/http/types.h"

namespace service {

/// The host named by a Host header value ("name", "name:port", "[v6]:port"), lower case and
/// without brackets; empty when the value is not of that form.
std::string hostOfHostHeader(std::string_view value);

/// The host of an Origin header value ("scheme://host[:port]"); empty for "null" or anything else.
std::string hostOfOrigin(std::string_view value);

/// The hosts a listener accepts in Host and Origin: localhost, 127.0.0.1, ::1, the listening
/// host and the further names the user allowed.
struct AllowedHosts {
  std::string listenHost;
  std::vector<std::string> names;
};

/// True when `host` (as the two functions above give it) is one `allowed` accepts.
bool isHostAllowed(const AllowedHosts& allowed, std::string_view host);

/// Empty when the request's Host and Origin headers (each when present) name accepted hosts;
/// else which of the two does not.
std::string refusedHostHeader(const AllowedHosts& allowed, const HttpRequest& request);

}  // namespace service
