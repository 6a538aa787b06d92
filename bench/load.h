// What the load drivers of the benchmarks share: a keep-alive HTTP/1.1 client on 127.0.0.1, and
// the line that reports a run's rate and latencies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// One keep-alive connection to 127.0.0.1:port; answers are read by their Content-Length.
struct Connection {
  int fd = -1;
  std::string buffer;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) close(fd);
  }

  bool open(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // The status of the answer, 0 when the connection failed; its body into `body` when given.
  int call(const std::string& request, std::string* body = nullptr) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = buffer.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length = head.find("\r\ncontent-length:");
        const std::size_t total =
            headEnd + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 17)));
        if (buffer.size() >= total) {
          const int status = std::atoi(buffer.c_str() + 9);
          if (body != nullptr) *body = buffer.substr(headEnd + 4, total - headEnd - 4);
          buffer.erase(0, total);
          return status;
        }
      }
      char chunk[16384];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// Prints "rate N p50_ms N p99_ms N mean_ms N p90_ms N max_ms N" for a run of `seconds` whose clients timed each call in
// `latencies` (ms); with failures, says how many `what` failed instead and returns 1.
inline int reportRun(const std::vector<std::vector<double>>& latencies, double seconds, int failures,
                     const char* what) {
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures > 0 || all.empty()) {
    std::fprintf(stderr, "%d failed %s\n", failures, what);
    return 1;
  }
  double sum = 0;
  for (const double l : all) sum += l;
  std::printf("rate %.1f p50_ms %.3f p99_ms %.3f mean_ms %.3f p90_ms %.3f max_ms %.3f\n",
              static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100],
              sum / static_cast<double>(all.size()), all[all.size() * 9 / 10], all.back());
  return 0;
}

}  // namespace bench
