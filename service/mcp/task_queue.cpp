// The queues that answers are made on.
#include "service/mcp/task_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace service {

McpTaskQueue::McpTaskQueue(bool wakeDescriptor) {
  if (!wakeDescriptor || ::pipe(wake_) != 0) return;
  for (const int fd : wake_) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

McpTaskQueue::~McpTaskQueue() {
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void McpTaskQueue::post(std::function<void()> task) {
  // All under the lock: once it is let go, the owner may run the task and end the queue.
  MutexLock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() == 1 && wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
  posted_.notifyAll();
}

McpPost McpTaskQueue::poster() {
  return [this](std::function<void()> task) { post(std::move(task)); };
}

std::size_t McpTaskQueue::runPosted() {
  std::deque<std::function<void()>> tasks;
  {
    MutexLock lock(mutex_);
    tasks.swap(tasks_);
    if (wake_[0] >= 0) {
      char bytes[16];
      while (::read(wake_[0], bytes, sizeof bytes) > 0) {
      }
    }
  }
  for (auto& task : tasks) task();
  return tasks.size();
}

bool McpTaskQueue::waitPosted(std::chrono::steady_clock::time_point until) {
  MutexLock lock(mutex_);
  while (tasks_.empty()) {
    if (until == std::chrono::steady_clock::time_point::max()) {
      posted_.wait(lock);
    } else if (!posted_.waitUntil(lock, until)) {
      return !tasks_.empty();
    }
  }
  return true;
}

}  // namespace service
