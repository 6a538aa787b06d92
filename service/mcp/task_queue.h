// Where the result of a write is turned into its answer. The store's writer thread hands a
// committed write's result to a continuation that must neither block nor do real work there, so
// the continuation only posts the rest (rendering the result, writing the answer) to the thread
// that owns the answers:
//   stdio            the loop itself, woken through wakeFd() beside its input
//   HTTP             the server, as it writes the answer (the binding posts through
//                    LaterReply::sendBuilt, not through a queue)
//   waiting callers  the caller's thread, until its answer is there (handleMcpValue's use)
//
//   McpTaskQueue queue;
//   rememberMemoryThen(store, memory, [post = queue.poster()](InsertResult r) { post([r] { … }); });
//   while (!done) { queue.waitPosted(); queue.runPosted(); }
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include "service/core/mutex.h"

namespace service {

/// Hands `task` to the thread that owns the answers, to run there soon. Never blocks and never
/// runs the task itself; safe from any thread.
using McpPost = std::function<void(std::function<void()> task)>;

/// Tasks posted from any thread, run by the one that owns the queue, in the order posted.
class McpTaskQueue {
 public:
  /// With `wakeDescriptor`, wakeFd() is readable while a task waits (for poll(2)).
  explicit McpTaskQueue(bool wakeDescriptor = false);
  ~McpTaskQueue();
  McpTaskQueue(const McpTaskQueue&) = delete;
  McpTaskQueue& operator=(const McpTaskQueue&) = delete;

  /// Queues `task`. The queue must outlive every call; a task posted is never dropped but by
  /// the queue's end.
  void post(std::function<void()> task) EXCLUDES(mutex_);

  /// What posts to this queue.
  McpPost poster();

  /// Runs the tasks posted so far, in order, on this thread; how many ran.
  std::size_t runPosted() EXCLUDES(mutex_);

  /// Waits until a task is posted (or is waiting already) or `until` passes; false on time out.
  bool waitPosted(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
      EXCLUDES(mutex_);

  /// Readable while a task waits; -1 without a wake descriptor.
  int wakeFd() const { return wake_[0]; }

 private:
  Mutex mutex_;
  CondVar posted_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  int wake_[2] = {-1, -1};  // a pipe: a byte in it while tasks_ is not empty
};

}  // namespace service
