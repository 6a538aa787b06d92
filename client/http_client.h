// The process's one HTTP client, on a single libcurl easy handle.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace client {

/// Fixed settings of the client. The program uses the defaults; tests shorten the time limit
/// and hand in a CA file of their own.
struct HttpClientSettings {
  std::chrono::milliseconds timeLimit{30000};
  std::string caFile;  // empty: the system's trust store
};

struct HttpHeader {
  std::string name;
  std::string value;
};

/// An answer obtained from the service.
struct HttpResponse {
  long status = 0;
  std::string body;  // decoded; when reading broke part way, the bytes read until then
};

struct HttpClientState;  // libcurl handle and connection pool

/// Owns the libcurl handle for the life of the process. Not copyable.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one POST of `body` to `url` with `headers`, following redirects by the rules of
  /// the exchange. Returns true with `*response` filled when an answer's status and headers
  /// arrived; otherwise false with `*err` describing why (never holding a header value).
  /// `*requestError` is set to true when the address itself is not a valid URL.
  bool post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
            HttpResponse* response, std::string* err, bool* requestError);

 private:
  std::unique_ptr<HttpClientState> state_;
};

}  // namespace client
