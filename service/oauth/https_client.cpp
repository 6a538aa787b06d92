// HTTPS requests to an identity provider, through libcurl.
#include "service/oauth/https_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "service/core/text.h"

namespace service::oauth {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Received {
  std::string body;
  bool tooLarge = false;
  std::optional<std::chrono::seconds> maxAge;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t bytes = size * count;
  if (received->body.size() + bytes > kMaxAnswerBytes) {
    received->tooLarge = true;
    return 0;  // ends the transfer
  }
  received->body.append(data, bytes);
  return bytes;
}

// Cache-Control's max-age (no-store and no-cache count as 0).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || asciiLower(trimBlanks(line.substr(0, colon))) != "cache-control") return bytes;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string directive = asciiLower(trimBlanks(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (directive == "no-store" || directive == "no-cache") {
      received->maxAge = std::chrono::seconds(0);
    } else if (directive.starts_with("max-age=")) {
      const long seconds = std::strtol(directive.c_str() + 8, nullptr, 10);
      if (seconds >= 0) received->maxAge = std::chrono::seconds(seconds);
    }
  }
  return bytes;
}

}  // namespace

bool isHttpsUrl(const std::string& url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  const char host = url[8];
  if (host == '/' || host == '?' || host == '#' || host == ':') return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

HttpsClient::HttpsClient(HttpsClientSettings settings) : settings_(std::move(settings)) {
  // libcurl reads no environment for its CAs; SSL_CERT_FILE and SSL_CERT_DIR are OpenSSL's,
  // taken when no CA file is given.
  if (settings_.caFile.empty() && settings_.caDir.empty()) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0') settings_.caFile = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && dir[0] != '\0') settings_.caDir = dir;
  }
  initCurlOnce();
}

namespace {

HttpsAnswer perform(const HttpsClientSettings& settings, const std::string& url, const std::string* form,
                    const std::string& basicUser, const std::string& basicPassword) {
  HttpsAnswer answer;
  if (!isHttpsUrl(url)) {
    answer.error = "not an https:// URL";
    return answer;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.error = "cannot start a request";
    return answer;
  }
  Received received;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, settings.caDir.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tolv-memory-service");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (form != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    if (!basicUser.empty()) {
      // client_secret_basic: both parts form-encoded first (RFC 6749, section 2.3.1).
      const std::string user = formEncode(basicUser);
      const std::string password = formEncode(basicPassword);
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (received.tooLarge) {
    answer.error = "the answer is larger than " + std::to_string(kMaxAnswerBytes / 1024) + " KiB";
    return answer;
  }
  if (code != CURLE_OK) {
    answer.error = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
    return answer;
  }
  answer.status = static_cast<int>(status);
  answer.body = std::move(received.body);
  answer.maxAge = received.maxAge;
  return answer;
}

}  // namespace

HttpsAnswer HttpsClient::get(const std::string& url) const { return perform(settings_, url, nullptr, {}, {}); }

HttpsAnswer HttpsClient::postForm(const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::string& basicUser, const std::string& basicPassword) const {
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    form += formEncode(name) + "=" + formEncode(value);
  }
  return perform(settings_, url, &form, basicUser, basicPassword);
}

Fetch HttpsClient::fetcher() const {
  return [settings = settings_](const std::string& url) { return perform(settings, url, nullptr, {}, {}); };
}

PostForm HttpsClient::poster() const {
  return [client = *this](const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& user, const std::string& password) {
    return client.postForm(url, fields, user, password);
  };
}

}  // namespace service::oauth
