// The service's requests to an identity provider: its metadata, its keys, the page's token
// exchange. HTTPS only (libcurl, the peer's certificate and name checked against the system's
// CAs, SSL_CERT_FILE and SSL_CERT_DIR as OpenSSL reads them, or a CA file given), no redirects followed, short timeouts, answers
// bounded in size. Blocks: never called on the HTTP server's I/O thread.
//
//   HttpsClient client({.caFile = "/etc/tolv/idp-ca.pem"});
//   HttpsAnswer keys = client.get("https://idp.example/jwks");
//   HttpsAnswer token = client.postForm(tokenEndpoint, {{"grant_type", "authorization_code"}, …});
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/core/limits.h"

namespace service::oauth {

struct HttpsAnswer {
  int status = 0;                             // 0: no answer (see `error`)
  std::string body;
  std::optional<std::chrono::seconds> maxAge;  // Cache-Control: max-age, when given
  std::string error;                          // why there is no answer; never a secret sent
};

/// Bytes an answer may have at most.
inline constexpr std::size_t kMaxAnswerBytes = limits::kProviderAnswer.bytes();

struct HttpsClientSettings {
  // Both empty: SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's CAs.
  std::string caFile = {};
  std::string caDir = {};  // a folder of hashed CA names
  std::chrono::milliseconds timeout{limits::kProviderTimeout.value * 1000};
  std::chrono::milliseconds connectTimeout{3000};
};

/// A GET of `url`: what the key caches fetch with (tests give one of their own).
using Fetch = std::function<HttpsAnswer(const std::string& url)>;

/// A POST of an application/x-www-form-urlencoded body; `basicUser` and `basicPassword`, when
/// set, go as HTTP Basic authentication (client_secret_basic).
using PostForm = std::function<HttpsAnswer(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& fields,
                                           const std::string& basicUser, const std::string& basicPassword)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientSettings settings);

  HttpsAnswer get(const std::string& url) const;
  HttpsAnswer postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& basicUser = {}, const std::string& basicPassword = {}) const;

  Fetch fetcher() const;
  PostForm poster() const;

 private:
  HttpsClientSettings settings_;
};

/// True for an absolute https:// URL with a host.
bool isHttpsUrl(const std::string& url);

/// `text` percent-encoded for a form or a query (RFC 3986's unreserved characters kept).
std::string formEncode(std::string_view text);

}  // namespace service::oauth
