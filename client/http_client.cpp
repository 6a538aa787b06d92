// The process's one HTTP client: libcurl with fixed settings; addresses and redirects handled here.
#include "client/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80 or newer is needed (CURLOPT_PREREQFUNCTION)"
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace client {
namespace {

/// The redirect answer with this number in a row ends the call, so at most this many requests go out.
constexpr int kMaxRedirects = 10;

/// The parts of an address that the client uses. User information and fragment are dropped.
struct Address {
  std::string scheme;  // lower-case
  std::string host;    // percent escapes decoded; an IPv6 literal keeps its brackets
  std::string port;    // digits, or empty for the scheme's default
  std::string path;    // as written
  std::string query;
  bool hasQuery = false;
};

enum class Parsed {
  ok,
  invalid,   // not a URL at all
  unusable,  // a URL, but not one this client can send to
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  q += s;
  q += '"';
  return q;
}

/// True when every '%' in `s` starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s, std::string* err) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      *err = "invalid URL escape " + quoted(s.substr(i, 3));
      return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view s, std::string* err) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    if (ascii && !isAlpha(c) && !isDigit(c) && kAllowed.find(c) == std::string_view::npos) {
      *err = "invalid character in user information";
      return false;
    }
  }
  return validEscapes(s, err);
}

/// Reads "host[:port]" or "[ipv6][:port]" into `*a`.
bool parseHost(std::string_view hostport, Address* a, std::string* err) {
  std::string_view host = hostport;
  std::string_view colonPort;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      *err = "missing \"]\" in host";
      return false;
    }
    host = hostport.substr(0, close + 1);
    colonPort = hostport.substr(close + 1);
    if (!colonPort.empty() && colonPort.front() != ':') {
      *err = "invalid port " + quoted(colonPort) + " after host";
      return false;
    }
    const std::size_t zone = host.find('%');
    for (std::size_t i = 1; i + 1 < host.size(); ++i) {
      const char c = host[i];
      const bool ok = i < zone ? isHex(c) || c == ':' || c == '.'
                               : isAlpha(c) || isDigit(c) || c == '%' || c == '-' || c == '.' || c == '_' || c == '~';
      if (!ok) {
        *err = "invalid character " + quoted(std::string_view(&host[i], 1)) + " in host name";
        return false;
      }
    }
    if (zone != std::string_view::npos && !validEscapes(host.substr(zone, host.size() - 1 - zone), err)) return false;
    a->host = std::string(host);
  } else {
    const std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      colonPort = hostport.substr(colon);
    }
    // Only names that can reach the resolver: letters, digits, "-", ".", "_", "~" and
    // non-ASCII bytes (international names), the latter also as percent escapes.
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]) || hexValue(host[i + 1]) < 8) {
          *err = "invalid URL escape " + quoted(host.substr(i, 3)) + " in host name";
          return false;
        }
        decoded += static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2]));
        i += 2;
      } else if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) || c == '-' || c == '.' ||
                 c == '_' || c == '~') {
        decoded += c;
      } else {
        *err = "invalid character " + quoted(std::string_view(&host[i], 1)) + " in host name";
        return false;
      }
    }
    a->host = decoded;
  }
  if (!colonPort.empty() && !allDigits(colonPort.substr(1))) {
    *err = "invalid port " + quoted(colonPort) + " after host";
    return false;
  }
  a->port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  return true;
}

/// Splits a URL the way RFC 3986 reads it and checks it strictly, before libcurl (whose own
/// parser accepts bad escapes and reads "https:///x" as host x) ever sees it.
Parsed parseAddress(std::string_view raw, Address* a, std::string* err) {
  for (char c : raw) {
    if (isControl(c)) {
      *err = "invalid control character in URL";
      return Parsed::invalid;
    }
  }
  std::string_view rest = raw;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1), err)) return Parsed::invalid;
    rest = rest.substr(0, hash);
  }

  // A scheme is letters, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return Parsed::invalid;
      }
      a->scheme = lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    a->hasQuery = true;
    a->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (a->scheme.empty()) {
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        *err = "first path segment in URL cannot contain colon";
        return Parsed::invalid;
      }
      if (!validEscapes(rest, err)) return Parsed::invalid;
    }
    // A relative reference, or an opaque form such as "mailto:x": nothing to connect to.
  } else {
    if (rest.substr(0, 2) == "//" && (!a->scheme.empty() || rest.substr(0, 3) != "///")) {
      const std::size_t slash = rest.find('/', 2);
      const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? slash : slash - 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      std::string_view hostport = authority;
      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!validUserinfo(authority.substr(0, at), err)) return Parsed::invalid;
        hostport = authority.substr(at + 1);
      }
      if (!parseHost(hostport, a, err)) return Parsed::invalid;
    }
    if (!validEscapes(rest, err)) return Parsed::invalid;
    a->path = std::string(rest);
  }

  if (a->scheme != "http" && a->scheme != "https") {
    *err = "unsupported protocol scheme " + quoted(a->scheme);
    return Parsed::unusable;
  }
  if (a->host.empty()) {
    *err = "no host in URL";
    return Parsed::unusable;
  }
  return Parsed::ok;
}

/// Percent-encodes the bytes that cannot travel raw in a request target (blanks, non-ASCII).
void appendTarget(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b >= 0x80) {
      *out += '%';
      *out += kHex[b >> 4];
      *out += kHex[b & 15];
    } else {
      *out += c;
    }
  }
}

/// The address as handed to libcurl and sent as Referer: no user information, no fragment.
std::string formatAddress(const Address& a) {
  std::string out = a.scheme + "://" + a.host;
  if (!a.port.empty()) out += ":" + a.port;
  appendTarget(a.path, &out);
  if (a.hasQuery) {
    out += '?';
    appendTarget(a.query, &out);
  }
  return out;
}

/// True when `host` is `base` or one of its subdomains.
bool sameHostOrSubdomain(const std::string& host, const std::string& base) {
  const std::string h = lower(host);
  const std::string b = lower(base);
  if (h == b) return true;
  if (h.find_first_of(":%[") != std::string::npos) return false;  // IPv6 literals have no subdomains
  return h.size() > b.size() && h.compare(h.size() - b.size(), b.size(), b) == 0 && h[h.size() - b.size() - 1] == '.';
}

bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    if (isControl(c) && c != '\t') return false;
  }
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

/// Adds the codings named by one Content-Encoding field value to `*codings`, lower-cased;
/// empty list elements count for nothing.
void addCodings(std::string_view value, std::vector<std::string>* codings) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimBlanks(value.substr(0, comma));
    if (!item.empty()) codings->push_back(lower(item));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

/// True when the answer's body is gzip and nothing else ("x-gzip" is the same coding).
bool onlyGzip(const std::vector<std::string>& codings) {
  return codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip");
}

}  // namespace

/// Decodes a gzip body as it arrives: any number of members, one after the other. Bytes that
/// are not gzip data (a corrupt member, or anything after a member that does not begin
/// another) end the body; what was decoded until then stays.
struct GzipDecoder {
  z_stream z{};
  bool ready = false;           // inflateInit2 succeeded
  bool betweenMembers = false;  // a member ended; the next byte begins another

  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder() {
    if (ready) inflateEnd(&z);
  }

  /// Prepares for a new body. False when zlib cannot be set up.
  bool start() {
    betweenMembers = false;
    if (ready) return inflateReset(&z) == Z_OK;
    z = z_stream{};
    ready = inflateInit2(&z, 15 + 16) == Z_OK;  // 15 + 16: gzip wrapper only, no zlib or raw data
    return ready;
  }

  /// Appends the decoding of the next `size` bytes of the body to `*out`. False when the
  /// bytes are not gzip data; `*out` then holds everything decoded before them.
  bool feed(const char* data, std::size_t size, std::string* out) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    // A body chunk from libcurl is far below 4 GiB, the most one call of zlib takes.
    z.avail_in = static_cast<uInt>(size);
    char buf[65536];
    do {
      if (betweenMembers) {
        if (inflateReset(&z) != Z_OK) return false;
        betweenMembers = false;
      }
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = inflate(&z, Z_NO_FLUSH);
      out->append(buf, sizeof buf - z.avail_out);
      if (rc == Z_STREAM_END) {
        betweenMembers = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return false;
      }
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  }
};

struct HttpClientState {
  HttpClientSettings settings;
  CURL* curl = nullptr;
  std::string setupError;  // set when the handle could not be configured
  char errbuf[CURL_ERROR_SIZE] = {};

  // How many times the current hop's request was about to go out on a connection.
  int requestsStarted = 0;

  // The answer of the current hop, as the callbacks see it.
  long status = 0;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  std::string location;
  std::vector<HttpHeader> headers;   // of the final answer, names as sent
  std::vector<std::string> codings;  // of the Content-Encoding header lines, in order
  bool gunzip = false;               // the body is gzip and goes through `gzip`
  bool bodyBroken = false;           // the gzip data went wrong: nothing more is taken
  std::string body;
  GzipDecoder gzip;

  ~HttpClientState() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<HttpClientState*>(user);
  const std::size_t len = size * count;
  if (s->headersDone) return len;  // trailers after a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: an interim 1xx answer or the final one.
    const std::size_t sp = line.find(' ');
    s->status = 0;
    for (std::size_t i = sp + 1; sp != std::string_view::npos && i < line.size() && isDigit(line[i]); ++i) {
      s->status = s->status * 10 + (line[i] - '0');
    }
    s->location.clear();
    s->headers.clear();
    s->codings.clear();
  } else if (line.empty()) {
    if (s->status >= 200) {
      // Only gzip was offered, so only gzip is decoded; any other coding, or gzip together
      // with another, leaves the body exactly as sent.
      s->gunzip = onlyGzip(s->codings);
      if (s->gunzip && !s->gzip.start()) return 0;  // no memory for zlib: no answer
      s->headersDone = true;
    }
  } else if (startsWithNoCase(line, "location:")) {
    s->location = std::string(trimBlanks(line.substr(9)));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    addCodings(line.substr(17), &s->codings);
  }
  if (const std::size_t colon = line.find(':'); !line.empty() && line.substr(0, 5) != "HTTP/" && colon != 0 &&
                                                colon != std::string_view::npos) {
    s->headers.push_back({std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<HttpClientState*>(user);
  const std::size_t len = size * count;
  if (!s->gunzip) {
    s->body.append(data, len);
    return len;
  }
  // Refusing the rest ends the transfer and closes its connection, as for a broken answer.
  if (s->bodyBroken || !s->gzip.feed(data, len, &s->body)) {
    s->bodyBroken = true;
    return 0;
  }
  return len;
}

/// Called once a connection is ready for the request. libcurl calls it a second time within
/// one transfer only to send the request again on a fresh connection after a reused one died;
/// refusing that makes it an error instead of a second request. The body goes out with the
/// headers in one write (CURLOPT_POSTFIELDS), as fast as a request can be sent.
int onPrereq(void* user, char*, char*, int, int) {
  auto* s = static_cast<HttpClientState*>(user);
  return ++s->requestsStarted > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

/// Sets the fixed options on a fresh handle; returns the first failure's description.
std::string configure(HttpClientState* s) {
  CURL* c = s->curl;
  CURLcode rc = CURLE_OK;
  const char* failed = nullptr;
  auto set = [&](CURLoption opt, const char* name, auto value) {
    if (rc != CURLE_OK) return;
    rc = curl_easy_setopt(c, opt, value);
    if (rc != CURLE_OK) failed = name;
  };
#define TOLV_SET(opt, value) set(opt, #opt, value)
  TOLV_SET(CURLOPT_ERRORBUFFER, s->errbuf);
  TOLV_SET(CURLOPT_NOSIGNAL, 1L);
  if (s->settings.userAgent.empty()) {
    TOLV_SET(CURLOPT_USERAGENT, "tolv-seed/" TOLV_SEED_VERSION);
  } else {
    TOLV_SET(CURLOPT_USERAGENT, s->settings.userAgent.c_str());
  }
  TOLV_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  TOLV_SET(CURLOPT_SSL_ENABLE_ALPN, 0L);
  TOLV_SET(CURLOPT_SSLVERSION,
           static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  TOLV_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  TOLV_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's trust store is OpenSSL's: its file and folder, unless SSL_CERT_FILE and
  // SSL_CERT_DIR name others (set and not empty), each on its own, as they do for OpenSSL
  // itself. libcurl reads neither by itself.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  if (!s->settings.caFile.empty()) {
    TOLV_SET(CURLOPT_CAINFO, s->settings.caFile.c_str());
  } else if (certFile != nullptr && *certFile != '\0') {
    TOLV_SET(CURLOPT_CAINFO, certFile);
  }
  if (certDir != nullptr && *certDir != '\0') TOLV_SET(CURLOPT_CAPATH, certDir);
  // An empty proxy turns off the proxy variables of the environment too.
  TOLV_SET(CURLOPT_PROXY, "");
#if LIBCURL_VERSION_NUM >= 0x075500
  TOLV_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  TOLV_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  TOLV_SET(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  TOLV_SET(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  TOLV_SET(CURLOPT_FOLLOWLOCATION, 0L);
  // Only our own Authorization header; never credentials of libcurl's making.
  TOLV_SET(CURLOPT_HTTPAUTH, CURLAUTH_NONE);
  TOLV_SET(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // No CURLOPT_ACCEPT_ENCODING: libcurl would then decode whatever coding an answer names.
  // The client offers gzip in a header of its own and decodes gzip bodies itself (onBody).
  TOLV_SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  TOLV_SET(CURLOPT_PATH_AS_IS, 1L);
  // Pooled connections have no idle limit (libcurl's default closes them after 118 s).
  TOLV_SET(CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
#if LIBCURL_VERSION_NUM >= 0x075000
  TOLV_SET(CURLOPT_MAXLIFETIME_CONN, 0L);
#endif
  TOLV_SET(CURLOPT_HEADERFUNCTION, &onHeader);
  TOLV_SET(CURLOPT_HEADERDATA, static_cast<void*>(s));
  TOLV_SET(CURLOPT_WRITEFUNCTION, &onBody);
  TOLV_SET(CURLOPT_WRITEDATA, static_cast<void*>(s));
  TOLV_SET(CURLOPT_PREREQFUNCTION, &onPrereq);
  TOLV_SET(CURLOPT_PREREQDATA, static_cast<void*>(s));
#undef TOLV_SET
  if (rc == CURLE_OK) return "";
  return std::string("cannot set ") + failed + ": " + curl_easy_strerror(rc);
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings) : state_(std::make_unique<HttpClientState>()) {
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  state_->settings = std::move(settings);
  if (globalInit == CURLE_OK) state_->curl = curl_easy_init();
  if (state_->curl == nullptr) {
    state_->setupError = "cannot create the HTTP client";
    return;
  }
  state_->setupError = configure(state_.get());
}

HttpClient::~HttpClient() = default;

bool HttpClient::post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                      HttpResponse* response, std::string* err, bool* requestError) {
  return send("POST", url, headers, body, response, err, requestError);
}

bool HttpClient::send(const std::string& method, const std::string& url, const std::vector<HttpHeader>& headers,
                      const std::string& body, HttpResponse* response, std::string* err, bool* requestError) {
  using Clock = std::chrono::steady_clock;
  HttpClientState* s = state_.get();
  const Clock::time_point deadline = Clock::now() + s->settings.timeLimit;
  *requestError = false;

  Address first;
  switch (parseAddress(url, &first, err)) {
    case Parsed::invalid: *requestError = true; return false;
    case Parsed::unusable: return false;
    case Parsed::ok: break;
  }
  for (const HttpHeader& h : headers) {
    // Only the name: the value may be the key.
    if (!validHeaderValue(h.value)) {
      *err = "invalid value for the " + h.name + " header";
      return false;
    }
  }
  if (!s->setupError.empty()) {
    *err = s->setupError;
    return false;
  }

  Address current = first;
  std::string currentMethod = method;
  bool sendAuthorization = true;
  std::string referer;
  int redirects = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *err = "time limit of " + std::to_string(s->settings.timeLimit.count()) + " ms reached before the next redirect";
      return false;
    }

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    add("Accept-Encoding: gzip");  // first, where libcurl would put its own
    for (const HttpHeader& h : headers) {
      if (!sendAuthorization && lower(h.name) == "authorization") continue;
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);  // "Name;" sends an empty value
    }
    if (!referer.empty()) add("Referer: " + referer);
    add("Accept:");  // no Accept: */*
    add("Expect:");  // no Expect: 100-continue on large bodies

    const std::string target = formatAddress(current);
    CURL* c = s->curl;
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    if (currentMethod == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (currentMethod == "GET" || body.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (currentMethod != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    }
    s->requestsStarted = 0;
    s->status = 0;
    s->headersDone = false;
    s->location.clear();
    s->codings.clear();
    s->gunzip = false;
    s->bodyBroken = false;
    s->body.clear();
    s->errbuf[0] = '\0';

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);

    // Only the header callback tells a failure before the answer from one inside its body.
    if (!s->headersDone) {
      if (s->requestsStarted > 1) {
        *err = "connection closed before an answer arrived (the request is not sent again)";
      } else if (s->errbuf[0] != '\0') {
        *err = s->errbuf;
      } else if (rc != CURLE_OK) {
        *err = curl_easy_strerror(rc);
      } else {
        *err = "connection closed before the end of the answer's headers";
      }
      return false;
    }

    const long status = s->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || s->location.empty()) {
      response->status = status;
      response->body = std::move(s->body);
      response->headers = std::move(s->headers);
      return true;
    }
    if (++redirects >= kMaxRedirects) {
      *err = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      return false;
    }
    // A Location of only a fragment names the request's own address, path and query alike
    // (RFC 3986, 5.2.2); libcurl would resolve it like a relative path instead. Every other
    // form is resolved by libcurl.
    std::string resolved;
    if (s->location.front() == '#') {
      resolved = target + s->location;
    } else {
      char* fromCurl = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &fromCurl) != CURLE_OK || fromCurl == nullptr) {
        *err = "cannot follow the redirect: the Location cannot be resolved";
        return false;
      }
      resolved = fromCurl;
    }
    Address next;
    std::string why;
    if (parseAddress(resolved, &next, &why) != Parsed::ok) {
      *err = "cannot follow the redirect: " + why;
      return false;
    }
    if (sendAuthorization && !sameHostOrSubdomain(next.host, first.host)) sendAuthorization = false;
    referer = current.scheme == "https" && next.scheme == "http" ? "" : target;
    currentMethod = status == 307 || status == 308 ? method : std::string("GET");
    current = std::move(next);
  }
}

}  // namespace client
