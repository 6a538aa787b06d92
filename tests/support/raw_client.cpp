// The raw socket client of the tests.
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

std::string RawAnswer::header(std::string_view name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    at = end;
  }
  return {};
}

RawClient::RawClient(int port, int receiveBufferBytes) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receiveBufferBytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), buffer_(std::move(other.buffer_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    eof_ = other.eof_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ >= 0;
}

bool RawClient::fill(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

namespace {

// The body of a chunked answer at the front of `bytes`, its chunks joined into `body`; the bytes
// it took up to the end of its trailers, or nothing while it is not complete (then `body` is
// left alone: the chunks are walked first, and copied once all are there).
std::optional<std::size_t> unchunk(std::string_view bytes, std::string& body) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // where each one's data is, and its size
  std::size_t at = 0;
  for (;;) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::strtoul(std::string(bytes.substr(at, lineEnd - at)).c_str(), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) break;
    if (bytes.size() < at + size + 2) return std::nullopt;
    chunks.emplace_back(at, size);
    at += size + 2;
  }
  // Trailer lines, up to the blank line.
  for (;;) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const bool blank = lineEnd == at;
    at = lineEnd + 2;
    if (blank) break;
  }
  body.clear();
  for (const auto& [start, size] : chunks) body.append(bytes.substr(start, size));
  return at;
}

}  // namespace

RawAnswer RawClient::read(std::chrono::milliseconds timeout) { return readAnswer(timeout, false); }

RawAnswer RawClient::readAnswer(std::chrono::milliseconds timeout, bool headOnly) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool endsWithClose = false;  // the stream has ended, and what it holds was looked at once more
  for (;;) {
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos && buffer_.rfind("HTTP/1.", 0) == 0 && end >= 12) {
      RawAnswer answer;
      answer.head = buffer_.substr(0, end);
      answer.status = std::atoi(answer.head.substr(9, 3).c_str());
      const std::string length = answer.header("Content-Length");
      if (headOnly) {
        buffer_.erase(0, end + 4);
        return answer;
      }
      if (strcasecmp(answer.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        if (std::optional<std::size_t> used = unchunk(std::string_view(buffer_).substr(end + 4), answer.body)) {
          buffer_.erase(0, end + 4 + *used);
          return answer;
        }
      } else if (!length.empty() || answer.status < 200) {
        const std::size_t bytes = length.empty() ? 0 : std::stoul(length);
        if (buffer_.size() >= end + 4 + bytes) {
          answer.body = buffer_.substr(end + 4, bytes);
          buffer_.erase(0, end + 4 + bytes);
          return answer;
        }
      } else if (eof_) {
        answer.body = buffer_.substr(end + 4);
        buffer_.clear();
        return answer;
      }
    }
    if (!fill(until)) {
      // At the end of the stream an answer without a length is complete; any other is cut short.
      if (eof_ && end != std::string::npos && !endsWithClose) {
        endsWithClose = true;
        continue;
      }
      return {};
    }
  }
}

RawAnswer RawClient::readHead(std::chrono::milliseconds timeout) { return readAnswer(timeout, true); }

bool RawClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!fill(until) && !eof_) return false;
  }
  return true;
}

RawAnswer exchange(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& body) {
  RawClient client(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : headers) request += line + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!client.send(request)) return {};
  return client.read(std::chrono::seconds(30));
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace testsupport
