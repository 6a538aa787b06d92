// The stdio transport's loop: read, split at line ends, answer, write; and between messages, the
// change notifications of the subscriptions opened on this process.
#include "service/mcp/stdio_transport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "service/core/json_strict.h"
#include "service/mcp/change_watcher.h"
#include "service/mcp/jsonrpc.h"
#include "service/mcp/protocol.h"
#include "service/mcp/revisions.h"
#include "service/mcp/subscriptions.h"
#include "service/mcp/task_queue.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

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

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// The subscriptions of one stdio process, on the change watcher: the subscriptions/listen
// requests of the stateless era (ended by notifications/cancelled or the end of the input) and
// the 2025 session (list changes once it is initialized, and its resources/subscribe).
class Subscriptions {
 public:
  explicit Subscriptions(Store& store) : store_(store), watcher_(store) {}

  bool watching() const { return watcher_.watching(); }
  bool active() const { return !watcher_.empty(); }

  // Opens the listen request `message` (its _meta already checked); the acknowledgement to write
  // or the error.
  ojson listen(const json& message) {
    McpListenFilter filter;
    if (auto error = readListenFilter(message, filter)) return *error;
    if (listens_.size() >= kMaxMcpSubscriptions) {
      return mcpErrorResponse(message["id"], kJsonRpcInvalidRequest,
                              "Invalid Request: at most " + std::to_string(kMaxMcpSubscriptions) +
                                  " subscriptions at once");
    }
    if (!watching()) {
      return mcpErrorResponse(message["id"], kJsonRpcInternalError, "Internal error: cannot watch the store");
    }
    // Where it starts, read before the acknowledgement is written.
    const std::int64_t mark = watcher_.mark();
    // Over stdio the caller is the owner, who sees the shared memories and its own.
    const Viewer viewer = Caller::owner().viewer();
    auto watched = watchFromNow(store_, filter.resourceSubscriptions, viewer);
    listens_.push_back({message["id"], watcher_.add(message["id"], filter.resourcesListChanged, mark,
                                                    std::move(watched), viewer)});
    return mcpListenAcknowledged(message["id"], filter);
  }

  // Ends the listen request `id`, if one is open.
  void cancel(const json& id) {
    std::erase_if(listens_, [&](const Listen& l) {
      if (l.id != id) return false;
      watcher_.remove(l.listener);
      return true;
    });
  }

  // Takes note of the session after a message (before its answer is written): it is told of
  // list changes once initialized, and of what it subscribed to, each from then on.
  void follow(const McpSession& session) {
    if (!watching()) return;
    if (!session_) {
      if (!session.initialized && session.subscriptions.empty()) return;
      session_ = watcher_.add(json(), session.initialized, watcher_.mark(), session.subscriptions,
                              Caller::owner().viewer());
      listChanged_ = session.initialized;
      return;
    }
    if (session.initialized && !listChanged_) {
      watcher_.tellListChanges(*session_, watcher_.mark());
      listChanged_ = true;
    }
    watcher_.setWatched(*session_, session.subscriptions);
  }

  // The notifications due since the last call.
  std::vector<ojson> changes() {
    std::vector<ojson> out;
    for (auto& notice : watcher_.look()) out.push_back(std::move(notice.message));
    return out;
  }

 private:
  struct Listen {
    json id;
    McpChangeWatcher::ListenerId listener;
  };

  Store& store_;
  McpChangeWatcher watcher_;
  std::vector<Listen> listens_;
  std::optional<McpChangeWatcher::ListenerId> session_;  // once the session has anything to hear
  bool listChanged_ = false;                             // the session is told of list changes
};

// The loop of one stdio process. A tool call that writes is answered once the store has
// committed it, while the lines after it are read on; any other message waits until the writes
// before it are answered, so that it sees them (and its answer comes after theirs). While one
// waits, no more input is read.
class StdioLoop {
 public:
  StdioLoop(int inputFd, int outputFd, const McpContext& shared, std::size_t maxLineBytes,
            const std::function<void(const std::string&)>& log)
      : inputFd_(inputFd),
        outputFd_(outputFd),
        maxLineBytes_(maxLineBytes),
        log_(log),
        context_(shared),
        subscriptions_(*shared.store),
        tooLong_(dumpMcp(mcpErrorResponse(nullptr, kJsonRpcParseError,
                                          "Parse error: the message is longer than " + std::to_string(maxLineBytes) +
                                              " bytes")) +
                 "\n") {
    context_.changeNotifications = subscriptions_.watching();
    context_.post = answers_.poster();
  }

  std::string run() {
    std::string error = serve();
    // Writes under way answer into this loop's queue: they are waited for, whatever happened.
    while (writes_ > 0) {
      answers_.waitPosted();
      answers_.runPosted();
    }
    if (error.empty() && failed_) error = "cannot write standard output";
    return error;
  }

 private:
  // One message as read.
  struct Item {
    enum class Kind { message, unreadable, tooLong } kind = Kind::message;
    std::string text;  // an unreadable line, for the protocol's parse error
    json message;
    bool write = false;  // a tool call that writes
  };

  std::string serve() {
    char buffer[64 * 1024];
    bool ended = false;
    auto nextLook = std::chrono::steady_clock::now();
    for (;;) {
      answerHeld();
      if (failed_) return {};
      if (ended && held_.empty() && writes_ == 0) return {};
      const bool reading = !ended && held_.empty();
      int timeout = -1;
      if (subscriptions_.active()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextLook - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd ready[2] = {{reading ? inputFd_ : -1, POLLIN, 0}, {answers_.wakeFd(), POLLIN, 0}};
      if (::poll(ready, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return std::string("cannot wait for standard input: ") + std::strerror(errno);
      }
      if (ready[1].revents != 0) answers_.runPosted();
      if (ready[0].revents != 0) {
        const ssize_t got = ::read(inputFd_, buffer, sizeof buffer);
        if (got < 0 && errno != EINTR) return std::string("cannot read standard input: ") + std::strerror(errno);
        if (got == 0) {
          ended = true;
          lineEnds();  // a last message without its line end is still a message
        } else if (got > 0) {
          take(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        // Input first: a cancellation in it is applied before the changes it cancels.
        answerHeld();
      }
      // After input or answers (a commit of this process is told at once), and once a second.
      if (subscriptions_.active() && (ready[0].revents != 0 || ready[1].revents != 0 ||
                                      std::chrono::steady_clock::now() >= nextLook)) {
        for (const ojson& notification : subscriptions_.changes()) send(notification);
        nextLook = std::chrono::steady_clock::now() + std::chrono::seconds(limits::kWatchInterval.value);
      }
    }
  }

  // Splits `chunk` at line ends into held_; a line longer than maxLineBytes_ is answered with a
  // parse error and skipped as it streams past, never held whole.
  void take(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      chunk = end == std::string_view::npos ? std::string_view() : chunk.substr(end + 1);
      if (!skipping_) {
        if (line_.size() + part.size() > maxLineBytes_) {
          skipping_ = true;
          line_.clear();
          line_.shrink_to_fit();
          if (log_) log_("skipped a message longer than " + std::to_string(maxLineBytes_) + " bytes");
          held_.push_back({Item::Kind::tooLong, {}, {}, false});
        } else {
          line_.append(part);
        }
      }
      if (end == std::string_view::npos) break;  // the line goes on in the next read
      lineEnds();
    }
  }

  // The line read so far is whole.
  void lineEnds() {
    std::string text = std::move(line_);
    line_.clear();
    if (std::exchange(skipping_, false)) return;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (isBlank(text)) return;
    // Read under the same strict rules as every other message; what they refuse is answered
    // with the parse error by the protocol.
    StrictJson parsed = parseStrictJson(text);
    if (!parsed.error.empty()) {
      held_.push_back({Item::Kind::unreadable, std::move(text), {}, false});
      return;
    }
    Item item;
    item.message = std::move(parsed.value);
    item.write = isMcpWriteCall(item.message);
    held_.push_back(std::move(item));
  }

  // Answers the held messages in order, up to one that must wait for the writes before it.
  void answerHeld() {
    while (!held_.empty() && !failed_) {
      if (writes_ > 0 && !held_.front().write) return;
      Item item = std::move(held_.front());
      held_.pop_front();
      answer(item);
    }
  }

  void answer(Item& item) {
    if (item.kind == Item::Kind::tooLong) return write(tooLong_);
    if (item.kind == Item::Kind::unreadable) {
      if (const auto reply = handleMcpMessage(session_, context_, item.text)) write(*reply + "\n");
      return;
    }
    const json& message = item.message;
    const std::string method = message.is_object() && message.contains("method") && message["method"].is_string()
                                   ? message["method"].get<std::string>()
                                   : std::string();
    if (method == "subscriptions/listen" && message.contains("id") && isStatelessMcpRequest(message)) {
      if (auto error = checkStatelessMeta(message)) return send(*error);
      return send(subscriptions_.listen(message));
    }
    if (method == "notifications/cancelled" && !message.contains("id") && message.contains("params") &&
        message["params"].is_object() && message["params"].contains("requestId")) {
      subscriptions_.cancel(message["params"]["requestId"]);
    }
    if (item.write) ++writes_;
    handleMcpValueThen(session_, context_, message, McpEra::byMessage,
                       [this, write = item.write](std::optional<ojson> reply) {
                         if (write) --writes_;
                         if (reply) send(*reply);
                       });
    subscriptions_.follow(session_);
  }

  void write(const std::string& text) {
    if (!failed_ && !writeAll(outputFd_, text)) failed_ = true;
  }
  void send(const ojson& message) { write(dumpMcp(message) + "\n"); }

  const int inputFd_;
  const int outputFd_;
  const std::size_t maxLineBytes_;
  const std::function<void(const std::string&)>& log_;
  McpTaskQueue answers_{true};  // where the store's answers to writes come back to this thread
  McpContext context_;
  Subscriptions subscriptions_;
  McpSession session_;
  const std::string tooLong_;
  std::string line_;       // the line read so far
  bool skipping_ = false;  // inside a line that was too long: drop bytes up to its end
  std::deque<Item> held_;  // read and not yet answered, in order
  std::size_t writes_ = 0;  // tool calls that write, not yet answered
  bool failed_ = false;     // the output could not be written
};

}  // namespace

std::string serveStdio(int inputFd, int outputFd, const McpContext& context, std::size_t maxLineBytes,
                       const std::function<void(const std::string&)>& log) {
  return StdioLoop(inputFd, outputFd, context, maxLineBytes, log).run();
}

}  // namespace service
