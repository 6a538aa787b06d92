// The thread behind MCP's HTTP change notifications.
#include "service/mcp/streams.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "service/core/limits.h"
#include "service/mcp/jsonrpc.h"

namespace service {

namespace {

// A stream that has been sent nothing for this many looks gets a comment, so that a client that
// went away is noticed.
constexpr std::int64_t kKeepAliveLooks = limits::kStreamKeepAlive.value / limits::kWatchInterval.value;

}  // namespace

McpStreamHub::McpStreamHub(Store& store, std::size_t watchedLimit) : watcher_(store, watchedLimit) {}

McpStreamHub::~McpStreamHub() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& stream : streams_) stream->close();
  }
  changed_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

std::string McpStreamHub::event(const std::string& message) { return "event: message\ndata: " + message + "\n\n"; }

bool McpStreamHub::add(std::shared_ptr<ReplyStream> stream, McpStreamListener listener) {
  MutexLock lock(mutex_);
  std::erase_if(streams_, [](const std::shared_ptr<ReplyStream>& open) { return !open->isOpen(); });
  if (stopping_ || streams_.size() >= kMaxMcpStreams) {
    stream->close();
    return false;
  }
  streams_.push_back(stream);
  added_.push_back({std::move(stream), std::move(listener)});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notifyAll();
  return true;
}

void McpStreamHub::run() {
  struct Open {
    std::shared_ptr<ReplyStream> stream;
    McpChangeWatcher::ListenerId listener = 0;
    std::function<std::optional<std::vector<McpWatchedResource>>()> follow;
    std::int64_t quiet = 0;  // looks since it was last sent anything
  };
  std::vector<Open> open;  // this thread's own
  for (;;) {
    std::vector<Added> added;
    {
      MutexLock lock(mutex_);
      if (open.empty()) {
        // Nothing to look for: wait for a stream, then look at once.
        while (!stopping_ && added_.empty()) changed_.wait(lock);
      } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits::kWatchInterval.value);
        while (!stopping_ && changed_.waitUntil(lock, until)) {
        }
      }
      if (stopping_) return;
      added.swap(added_);
    }
    for (Added& a : added) {
      McpStreamListener& l = a.listener;
      open.push_back({std::move(a.stream), watcher_.add(std::move(l.subscriptionId), l.listChanged, l.mark,
                                                        std::move(l.watched), std::move(l.viewer)),
                      std::move(l.follow)});
    }
    // Closed streams go, and so do those whose session ended; the others watch what they
    // watch now (an ended subscription gives its place up).
    std::erase_if(open, [this](Open& o) {
      std::optional<std::vector<McpWatchedResource>> watched;
      if (o.stream->isOpen() && o.follow) {
        watched = o.follow();
        if (!watched) o.stream->close();
      }
      if (!o.stream->isOpen()) {
        watcher_.remove(o.listener);
        return true;
      }
      if (watched) watcher_.setWatched(o.listener, *watched);
      return false;
    });
    std::map<McpChangeWatcher::ListenerId, Open*> byListener;
    for (Open& o : open) byListener[o.listener] = &o;
    for (const McpChangeWatcher::Notice& notice : watcher_.look()) {
      const auto o = byListener.find(notice.listener);
      if (o == byListener.end()) continue;
      o->second->stream->write(event(dumpMcp(notice.message)));
      o->second->quiet = -1;
    }
    for (Open& o : open) {
      if (++o.quiet < kKeepAliveLooks) continue;
      o.quiet = 0;
      o.stream->write(":\n\n");
    }
  }
}

}  // namespace service
