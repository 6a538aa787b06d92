// The process's one HTTP client, on a single libcurl easy handle.
//
// One HttpClient lives for the whole process; every post() goes through its one easy handle,
// so a run keeps reusing the same connection for as long as the server keeps it open. The
// settings are fixed: HTTP/1.1 only (no ALPN), TLS 1.2 to 1.3 verified against the system's
// trust store, no proxy (whatever the environment says), no cookies, gzip offered and decoded
// (every member of it; a body in any other coding is kept as sent), no idle limit on pooled
// connections. Redirects are followed here, not by libcurl, so that the method, body, Referer
// and Authorization of every hop follow one set of rules, and one time limit covers the whole
// exchange. A request is never sent twice by the client itself.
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
  // empty: the system's trust store (OpenSSL's, or SSL_CERT_FILE and SSL_CERT_DIR when set)
  std::string caFile;
  std::string userAgent;  // empty: tolv-seed's own
};

struct HttpHeader {
  std::string name;
  std::string value;
};

/// An answer obtained from the service.
struct HttpResponse {
  long status = 0;
  std::string body;  // decoded; when reading broke part way, the bytes read until then
  std::vector<HttpHeader> headers;  // of the answer, in order
};

struct HttpClientState;  // libcurl handle and connection pool

/// Owns the libcurl handle for the life of the process. Not copyable.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends one POST of `body` to `url` with `headers` (besides Host, User-Agent,
  /// Accept-Encoding and Content-Length, which the client adds), following redirects.
  /// Returns true with `*response` filled when an answer's status and headers arrived, also
  /// when its body broke off part way; otherwise false with `*err` describing why (never
  /// holding a header value). `*requestError` is true when `url` itself is not a valid URL,
  /// false for every other failure; in both cases nothing was sent when the address or a
  /// header value was at fault.
  bool post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
            HttpResponse* response, std::string* err, bool* requestError);

  /// The same exchange with another method: "GET" (no body), or "DELETE", "PATCH", "PUT" with
  /// `body` when it is not empty. A redirect other than 307 and 308 continues as a GET.
  bool send(const std::string& method, const std::string& url, const std::vector<HttpHeader>& headers,
            const std::string& body, HttpResponse* response, std::string* err, bool* requestError);

 private:
  std::unique_ptr<HttpClientState> state_;
};

}  // namespace client
