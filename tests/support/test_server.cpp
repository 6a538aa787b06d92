// In-process HTTP/1.1 test server: raw sockets on 127.0.0.1, one thread per connection.
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/run_binary.h"

namespace testsupport {

// Serves scripted HTTP/1.1 answers on loopback, plain or over TLS, so that a client can be shown
// normal replies and chosen faults. start() runs acceptLoop on its own thread, which gives each
// connection a serve() thread; that one reads a request, records it, takes an Answer from the
// queue or the handler and writes it. mu_ guards what these threads share with the test, and
// stop() joins them before it closes the listening socket. Helpers alongside hold a port that
// refuses connections, compress bodies and make short-lived certificates.
ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is bound but
  // never listens, so connecting is refused, and while it stays open the kernel does not hand the
  // port to another socket that asks for a free one.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

std::string ClosedPort::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// Limit for a request head, 1 MiB; fill() stops at 64 times this, 64 MiB, for all bytes buffered
// at once.
constexpr std::size_t kMaxHead = 1 << 20;

// Changes ASCII letters only, whatever the locale, which is enough to compare header names without
// regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; });
}

// Codes outside the table still get a non-empty phrase, so a test may answer with whatever status
// it likes.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

/// Compresses `data` with zlib's `windowBits` (15 + 16: one gzip member). With `flushOnly` the
/// stream is flushed but not finished, so that more (here: invalid) data can follow.
std::string deflateBytes(std::string_view data, int windowBits, bool flushOnly) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // Z_FINISH returns Z_OK while output is still pending and Z_STREAM_END once the trailer is
    // out, which ends the loop. When flushing, the return code does not tell the two apart; a call
    // that leaves room in `buf` has written everything.
    rc = deflate(&z, flushOnly ? Z_FULL_FLUSH : Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (flushOnly ? z.avail_out == 0 : rc == Z_OK);
  deflateEnd(&z);
  return out;
}

std::string gzipBytes(std::string_view data, bool flushOnly) { return deflateBytes(data, 15 + 16, flushOnly); }

/// A socket, plain or wrapped in TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // End of stream and errors both come back as -1, since callers end the connection either way; a
  // positive result is the number of bytes read.
  long read(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      const int got = SSL_read(ssl, buf, static_cast<int>(n));
      return got > 0 ? got : -1;
    }
    for (;;) {
      const ssize_t got = recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<long>(got) : -1;
    }
  }

  // Loops until all of `data` is out, because one send may take only part of it. False means the
  // connection can no longer be used, and some bytes may already have gone out.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long sent = 0;
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        sent = n;
      } else {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent = static_cast<long>(n);
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
};

/// Reads bytes into `buf` until `pred` holds; false on end of stream or error.
template <typename Pred>
bool fill(Conn& conn, std::string& buf, Pred pred) {
  char chunk[16384];
  // The condition is tested before the first read: bytes left over from the previous request may
  // already satisfy it, and reading then could block for data that never comes.
  while (!pred()) {
    const long got = conn.read(chunk, sizeof chunk);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(got));
    if (buf.size() > kMaxHead * 64) return false;
  }
  return true;
}

/// Reads one request from `conn`; `buf` carries bytes already read past the previous one.
bool readRequest(Conn& conn, std::string& buf, RecordedRequest* req) {
  std::size_t end = std::string::npos;
  // The condition also holds once the buffer passes kMaxHead, so an endless head stops the
  // reading; `end` is then still npos and the request is refused.
  if (!fill(conn, buf,
            [&] {
              end = buf.find("\r\n\r\n");
              return end != std::string::npos || buf.size() > kMaxHead;
            }) ||
      end == std::string::npos) {
    return false;
  }
  req->head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);

  std::string_view head(req->head);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  // The first and last spaces bound the target: in "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives "/a". With a single space both are the same one, and the line is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(requestLine.substr(0, sp1));
  req->target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version = std::string(requestLine.substr(sp2 + 1));
  head.remove_prefix(lineEnd + 2);
  // The head ends in an empty line, so after the last header the search finds a line end at 0 and
  // the loop stops.
  while ((lineEnd = head.find("\r\n")) != 0 && lineEnd != std::string_view::npos) {
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Only the first colon splits the line, so "Host: localhost:80" keeps its port in the value.
    req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    head.remove_prefix(lineEnd + 2);
  }

  if (lower(req->header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol = std::string::npos;
      if (!fill(conn, buf, [&] { return (eol = buf.find("\r\n")) != std::string::npos; })) return false;
      // Chunk sizes are hexadecimal, and strtoul stops at the first other character, so an
      // extension is ignored: "1a;x=y" gives 26.
      const std::size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          if (!fill(conn, buf, [&] { return (eol = buf.find("\r\n")) != std::string::npos; })) return false;
          buf.erase(0, eol + 2);
          if (eol == 0) return true;
        }
      }
      // The two extra bytes are the line end after the chunk's data: for "5\r\nhello\r\n", 7 bytes
      // must follow the size line, of which 5 go into the body.
      if (!fill(conn, buf, [&] { return buf.size() >= size + 2; })) return false;
      req->body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }
  // Reached only when the body is not chunked. Without a Content-Length the body stays empty.
  const std::string length = req->header("Content-Length");
  if (!length.empty()) {
    const std::size_t n = std::strtoul(length.c_str(), nullptr, 10);
    if (!fill(conn, buf, [&] { return buf.size() >= n; })) return false;
    req->body = buf.substr(0, n);
    // What remains in `buf` belongs to the next request on this connection.
    buf.erase(0, n);
  }
  return true;
}

std::once_flag opensslInit;

/// Notes the application protocols the client offers and selects none of them.
int onAlpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void*) {
  auto* offered = static_cast<std::string*>(SSL_get_app_data(ssl));
  // Each protocol is preceded by its length in one byte. For "h2" and "http/1.1" the list is 12
  // bytes long, `i` goes 0, 3, 12, and the result is "h2,http/1.1". The min() keeps a length that
  // is too large from reading past the list.
  for (unsigned int i = 0; offered != nullptr && i < inlen; i += 1u + in[i]) {
    if (!offered->empty()) *offered += ',';
    offered->append(reinterpret_cast<const char*>(in + i + 1), std::min<unsigned int>(in[i], inlen - i - 1));
  }
  // The handshake goes on as if the server did not know the extension, which leaves the client
  // with HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Gives the first match; a missing header and an empty one look the same here, and headerCount()
// tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

int RecordedRequest::headerCount(std::string_view name) const {
  const std::string want = lower(name);
  const auto named = [&](const auto& h) { return lower(h.first) == want; };
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), named));
}

TestServer::TestServer() { start(0); }

TestServer::TestServer(int port) { start(port); }

TestServer::TestServer(const TlsIdentity& identity, int port) {
  std::call_once(opensslInit, [] { OPENSSL_init_ssl(0, nullptr); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error_ = "SSL_CTX_new failed";
    return;
  }
  // The deleter restores the type behind the void pointer. From here on each return leaves the
  // context to tls_.
  tls_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, &onAlpn, nullptr);
  // Certificate and key are loaded before start(), so when this fails error_ is set and no port is
  // opened.
  if (SSL_CTX_use_certificate_chain_file(ctx, identity.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load the certificate or key";
    return;
  }
  start(port);
}

TestServer::~TestServer() { stop(); }

// On failure error_ says why and no acceptor thread runs. The pipe comes first because acceptLoop
// and sleepInterruptible both poll it.
void TestServer::start(int port) {
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "socket failed";
    return;
  }
  const int one = 1;
  // Lets a test open a server on a given port again while old connections to it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    close(fd);
    return;
  }
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  // Started last, since the thread uses listenFd_ at once.
  acceptor_ = std::thread(&TestServer::acceptLoop, this);
}

std::string TestServer::baseURL(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

void TestServer::setHandler(std::function<Answer(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void TestServer::enqueue(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(a));
}

// Returns a copy, because serve() threads may append to the list while the test looks at it.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// Requests that came before the call count too, as the condition is checked before waiting. False
// means `n` was not reached in time.
bool TestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return requestArrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::waitForClosedConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return connectionClosed_.wait_for(lock, timeout, [&] { return closedConnections_ >= n; });
}

// May be called more than once. stopMu_ makes a second caller wait until the first is through, and
// stopping_ then sends it straight back.
void TestServer::stop() {
  std::lock_guard<std::mutex> stopLock(stopMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a serve() thread blocked on the socket, yet leaves the descriptor open;
    // closing it stays with that thread.
    for (const auto& [number, fd] : openFds_) shutdown(fd, SHUT_RDWR);
  }
  if (wakeFds_[1] >= 0) {
    const char byte = 1;
    // Nobody reads this byte, so the pipe stays readable and wakes the acceptor as well as every
    // sleepInterruptible, now or later.
    [[maybe_unused]] const ssize_t n = write(wakeFds_[1], &byte, 1);
  }
  // Joined before the workers are collected: after this no new one can be added.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  // mu_ must not be held here, since serve() takes it on its way out and the join would never
  // return.
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (int& fd : wakeFds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // stop() may have run between poll() and the lock. It did not see this descriptor in openFds_,
    // so the connection is closed here instead of being served.
    if (stopping_) {
      close(fd);
      return;
    }
    // Connections are numbered from 1. The number is the key because the kernel hands out
    // descriptors again after they are closed.
    const int number = ++connections_;
    openFds_[number] = fd;
    workers_.emplace_back(&TestServer::serve, this, fd, number);
  }
}

// True when the time has passed, false when stop() cut it short. The remaining time is worked out
// anew on each turn, so a poll() interrupted by a signal does not lengthen the wait. With `ms` 0
// it returns true at once.
bool TestServer::sleepInterruptible(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd pfd{wakeFds_[0], POLLIN, 0};
    const int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
  }
}

// Queued answers go first, each used once, then the handler, then a default Answer. The handler is
// copied and called without mu_, so it may itself call requests() or enqueue(); with several
// connections it can run on several threads at once.
Answer TestServer::nextAnswer(const RecordedRequest& req) {
  std::function<Answer(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      Answer a = std::move(queue_.front());
      queue_.pop_front();
      return a;
    }
    handler = handler_;
  }
  return handler ? handler(req) : Answer{};
}

void TestServer::serve(int fd, int number) {
  // Writes to a socket the peer has closed raise SIGPIPE; keep it away from this thread
  // (OpenSSL writes with plain write()).
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  Conn conn{fd, nullptr};
  bool handshakeOk = true;
  std::string alpn;
  if (tls_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
    // Must be set before SSL_accept, since onAlpn runs during the handshake and writes the offered
    // protocols into this string.
    if (conn.ssl != nullptr) SSL_set_app_data(conn.ssl, &alpn);
    handshakeOk = conn.ssl != nullptr && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
  }
  bool reset = false;
  bool graceful = true;
  // Lives across requests, as readRequest may leave the start of the next one in it.
  std::string buf;
  while (handshakeOk) {
    RecordedRequest req;
    if (!readRequest(conn, buf, &req)) break;
    req.connection = number;
    req.alpn = alpn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is chosen, so a test that has seen the reply or the fault finds
      // the request in requests().
      requests_.push_back(req);
    }
    requestArrived_.notify_all();
    const Answer a = nextAnswer(req);

    if (a.fault == Fault::closeBeforeAnswer) {
      graceful = false;
      break;
    }
    if (a.fault == Fault::resetAfterRequest) {
      reset = true;
      break;
    }

    std::string body = a.body;
    const bool corrupt = a.fault == Fault::corruptGzip;
    if (corrupt) {
      // A negative partialBytes means half: of a 10-byte body 5 bytes are kept, while 40 is cut
      // down to 10.
      const std::size_t keep = a.partialBytes < 0 ? body.size() / 2
                                                  : std::min(body.size(), static_cast<std::size_t>(a.partialBytes));
      // A flushed deflate stream of the first bytes, then a block of the invalid type 3.
      body = gzipBytes(std::string_view(a.body).substr(0, keep), true) + std::string(8, '\xff');
    } else if (a.gzip) {
      body = gzipBytes(body, false);
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    // Headers set by the test win, even wrong ones. The length added below is that of the
    // compressed body, and with a Transfer-Encoding the body goes out as given, so the test must
    // write the chunks itself.
    if ((a.gzip || corrupt) && !hasHeader(a.headers, "Content-Encoding")) head += "Content-Encoding: gzip\r\n";
    if (!hasHeader(a.headers, "Content-Length") && !hasHeader(a.headers, "Transfer-Encoding")) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";

    bool sentOk = true;
    // Counted on the bytes to be sent, so after compression, unlike `keep` above.
    const std::size_t split = a.partialBytes < 0 ? body.size() / 2
                                                 : std::min(body.size(), static_cast<std::size_t>(a.partialBytes));
    switch (a.fault) {
      case Fault::stallBeforeHeaders: sentOk = sleepInterruptible(a.stallMs) && conn.write(head + body); break;
      case Fault::stallInBody:
        // If stop() ends the pause, the second half is not written and the connection closes.
        sentOk = conn.write(head + body.substr(0, split)) && sleepInterruptible(a.stallMs) &&
                 conn.write(body.substr(split));
        break;
      case Fault::closeMidBody:
        // The head still announces the full length, so the client can tell that the body was cut.
        // Over TLS the closing alert is left out as well.
        conn.write(head + body.substr(0, split));
        sentOk = false;
        graceful = false;
        break;
      case Fault::trickle: {
        const std::string all = head + body;
        for (std::size_t i = 0; i < all.size() && sentOk; ++i) {
          // One write per byte with a pause after each but the last: 3 bytes at a stallMs of 10
          // take about 20 ms.
          sentOk = conn.write(all.substr(i, 1)) && (i + 1 == all.size() || sleepInterruptible(a.stallMs));
        }
        break;
      }
      // Covers answers without a fault and corruptGzip, whose body was already spoiled above.
      default: sentOk = conn.write(head + body); break;
    }
    if (!sentOk || a.closeAfter || lower(req.header("Connection")) == "close" || req.version == "HTTP/1.0") break;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out before close(): otherwise stop() could shut down a descriptor the kernel has since
    // given to something else.
    openFds_.erase(number);
  }
  if (reset) {
    // Lingering for 0 seconds makes close() drop the connection with a reset instead of the normal
    // ending.
    const linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  if (conn.ssl != nullptr) {
    // Sends the TLS closing alert, which tells the client that the data is complete; after a
    // failed handshake there is no session to close.
    if (handshakeOk && graceful && !reset) SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  close(fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted after close(), so waitForClosedConnections returns only when the sockets are really
    // closed.
    ++closedConnections_;
  }
  connectionClosed_.notify_all();
}

// The sign and size of windowBits choose the wrapping: 15 + 16 for gzip, 15 for zlib, -15 for bare
// deflate data without header or checksum.
std::string compress(std::string_view data, Coding coding) {
  switch (coding) {
    case Coding::gzip: return deflateBytes(data, 15 + 16, false);
    case Coding::zlib: return deflateBytes(data, 15, false);
    case Coding::rawDeflate: return deflateBytes(data, -15, false);
  }
  return {};
}

// Tries each folder of PATH in order: "/a:/b" gives "/a/openssl", then "/b/openssl". Empty when
// none of them can be run.
std::string opensslCommand() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return {};
}

// Leaves a CA and a server certificate signed by it in `dir`. Without withLoopbackAddress the
// certificate names only localhost, so a client that checks names refuses it for 127.0.0.1.
bool makeTestCertificates(const std::string& dir, TestCertificates* out, std::string* err, bool withLoopbackAddress) {
  const std::string cnf = dir + "/openssl.cnf";
  {
    // The inner block closes the file, which writes it out before openssl reads it.
    std::ofstream f(cnf, std::ios::trunc);
    f << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = tolv-seed test\n"
         "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[server_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
         "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost"
      << (withLoopbackAddress ? ",IP:127.0.0.1" : "")
      << "\n"
         "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    if (!f) {
      *err = "cannot write " + cnf;
      return false;
    }
  }
  const std::string openssl = opensslCommand();
  if (openssl.empty()) {
    *err = "no openssl command";
    return false;
  }
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> args, bool addKey) {
    // The key options go right after the subcommand: "req -x509 ..." becomes "req -newkey ec ...
    // -x509 ...".
    if (addKey) args.insert(args.begin() + 1, ec.begin(), ec.end());
    return args;
  };
  // The order matters: the last step signs server.csr from the second with the CA key and
  // certificate from the first.
  const std::vector<std::vector<std::string>> steps = {
      with({"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-subj", "/CN=tolv-seed test CA", "-days", "2",
            "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"},
           true),
      with({"req", "-new", "-config", cnf, "-subj", "/CN=localhost", "-keyout", dir + "/server.key", "-out",
            dir + "/server.csr"},
           true),
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-set_serial",
       "2", "-days", "2", "-extfile", cnf, "-extensions", "server_ext", "-out", dir + "/server.pem"},
  };
  RunOptions options;
  // A fixed environment keeps openssl settings in the caller's own environment from changing the
  // result.
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
  options.timeoutSeconds = 60;
  for (const auto& args : steps) {
    const RunResult r = runBinary(openssl, args, options);
    // A run killed for taking over 60 seconds has status -1 and lands here too. `out` is filled
    // only after all steps succeed.
    if (r.exitStatus != 0) {
      *err = "openssl " + args[0] + " failed: " + r.err;
      return false;
    }
  }
  chmod((dir + "/server.key").c_str(), 0600);
  out->caFile = dir + "/ca.pem";
  out->server = {dir + "/server.pem", dir + "/server.key"};
  return true;
}

}  // namespace testsupport
