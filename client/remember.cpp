// The remember call: one POST of the request document, and the classification of its answer.
#include "client/remember.h"

#include "client/json.h"

namespace client {

RememberResult callTolvRemember(HttpClient& http, const RememberConfig& config, const std::string& content,
                                const std::string& memType, const std::vector<std::string>& tags,
                                const std::string& project, double confidence) {
  const RememberRequest request{config.server, content, memType, tags, project, confidence};
  std::string body;
  std::string err;
  if (!marshalRememberRequest(request, &body, &err)) return "marshal: " + err;

  // A plain concatenation: a trailing "/" in the base gives "//tools/call", and a query or
  // fragment in the base takes the suffix in.
  const std::string url = config.apiURL + "/tools/call";
  const std::vector<HttpHeader> headers = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + config.apiKey},
  };
  HttpResponse response;
  bool requestError = false;
  if (!http.post(url, headers, body, &response, &err, &requestError)) {
    return (requestError ? "request: " : "http: ") + err;
  }
  if (response.status != 200) return "HTTP " + std::to_string(response.status) + ": " + response.body;

  Answer answer;
  if (!decodeAnswer(response.body, &answer, &err)) return "decode: " + err;
  if (!answer.success) return "API: " + answer.error;
  return std::nullopt;
}

}  // namespace client
