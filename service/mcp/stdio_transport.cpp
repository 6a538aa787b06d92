// The stdio transport's loop: read, split at line ends, answer, write.
#include "service/mcp/stdio_transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service {

namespace {

// Writes all of `text`; false when the output failed (e.g. the reader went away).
bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

std::string serveStdio(int inputFd, int outputFd, const McpContext& context, std::size_t maxLineBytes,
                       const std::function<void(const std::string&)>& log) {
  McpSession session;
  std::string line;
  bool skipping = false;  // inside a line that was too long: drop bytes up to its end
  char buffer[64 * 1024];

  // Answers one whole line; false when the answer could not be written.
  const auto answer = [&](std::string& text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (isBlank(text)) return true;
    const auto reply = handleMcpMessage(session, context, text);
    return !reply || writeAll(outputFd, *reply + "\n");
  };
  const std::string tooLong =
      dumpMcp(mcpErrorResponse(nullptr, kJsonRpcParseError,
                               "Parse error: the message is longer than " + std::to_string(maxLineBytes) + " bytes")) +
      "\n";

  for (;;) {
    const ssize_t got = ::read(inputFd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot read standard input: ") + std::strerror(errno);
    }
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
      if (!skipping) {
        if (line.size() + part.size() > maxLineBytes) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
          if (log) log("skipped a message longer than " + std::to_string(maxLineBytes) + " bytes");
          if (!writeAll(outputFd, tooLong)) return "cannot write standard output";
        } else {
          line.append(part);
        }
      }
      if (end == std::string_view::npos) break;  // the line goes on in the next read
      if (!skipping && !answer(line)) return "cannot write standard output";
      line.clear();
      skipping = false;
    }
  }
  // A last message without its line end is still a message.
  if (!skipping && !answer(line)) return "cannot write standard output";
  return {};
}

}  // namespace service
