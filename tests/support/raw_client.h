// A plain TCP client of a server on 127.0.0.1, for tests that send exactly the bytes they mean
// (malformed framing, pipelining, trickled headers) and read answers as they come.
//
//   testsupport::RawClient client(port);
//   client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   testsupport::RawAnswer answer = client.read();   // status 0: nothing came within the time
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

/// One answer read off a connection.
struct RawAnswer {
  int status = 0;    // 0 when no complete answer arrived
  std::string head;  // status line and header lines, without the blank line
  std::string body;  // as sent (still compressed when Content-Encoding says so)

  /// The value of the first header called `name` (any letter case); "" when absent.
  std::string header(std::string_view name) const;
};

class RawClient {
 public:
  /// Connects to 127.0.0.1:port (blocking); connected() tells whether it worked. With
  /// `receiveBufferBytes`, the socket's receive buffer is set to it before connecting, so that
  /// a client that does not read leaves little of an answer in its kernel.
  explicit RawClient(int port, int receiveBufferBytes = 0);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Sends all of `bytes`; false when the connection failed.
  bool send(std::string_view bytes);

  /// Reads one answer framed by Content-Length, by chunks (the body is then the chunks joined) or
  /// by the close, without either. 1xx answers are answers of their own. Status 0 when none is
  /// complete within `timeout`.
  RawAnswer read(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// Reads the head of one answer that has no body (the answer to HEAD).
  RawAnswer readHead(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// True when the server closes the connection (end of stream or reset) within `timeout`;
  /// bytes that arrive meanwhile are kept for read().
  bool closedWithin(std::chrono::milliseconds timeout);

  /// Closes the connection now.
  void close();

 private:
  // One answer, or its head alone.
  RawAnswer readAnswer(std::chrono::milliseconds timeout, bool headOnly);
  // Waits up to `until` for bytes; false on timeout. Sets eof_ on end of stream or error.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

/// One request on a new connection: method, target, extra header lines ("Name: value"), body
/// (sent with Content-Length when not empty). Host is added.
RawAnswer exchange(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "");

/// The gzip-compressed `data` inflated; empty when it is not valid gzip.
std::string gunzip(const std::string& data);

}  // namespace testsupport
