// The remember call: stores one shaped section as one memory in the memory service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"

namespace client {

/// What the remember call reads of the options.
struct RememberConfig {
  std::string apiURL;
  std::string apiKey;
  std::string server;
};

/// No value on success; otherwise the error text, in one of the forms "marshal: …",
/// "request: …", "http: …", "HTTP %d: %s", "decode: …" or "API: %s".
using RememberResult = std::optional<std::string>;

/// The call as the import passes see it, so that they can be driven by a recording fake.
using RememberFn =
    std::function<RememberResult(const std::string& content, const std::string& memType,
                                 const std::vector<std::string>& tags, const std::string& project, double confidence)>;

/// POSTs the request document to apiURL + "/tools/call" with the bearer key and classifies
/// the answer. Never prints anything; the key never appears in the result.
RememberResult callTolvRemember(HttpClient& http, const RememberConfig& config, const std::string& content,
                                const std::string& memType, const std::vector<std::string>& tags,
                                const std::string& project, double confidence);

}  // namespace client
