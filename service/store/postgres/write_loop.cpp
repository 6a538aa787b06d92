// The write loop: statements over libpq's asynchronous interface from one thread that waits on
// every socket at once (see WriteLoop in postgres_internal.h).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "service/store/postgres/postgres_internal.h"

namespace service::postgres {

namespace {

using Clock = std::chrono::steady_clock;

StoreError loopClosing() { return {StoreCode::failed, "store is closing"}; }

}  // namespace

// A connection with a call: being opened (PQconnectPoll), or running the call's pipeline.
struct WriteLoop::Link {
  enum class State { connecting, running } state = State::running;
  PGconn* conn = nullptr;
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;  // connecting: what PQconnectPoll waits for
  Clock::time_point deadline = Clock::time_point::max();       // connecting: given up then
  bool flushing = false;  // what was sent is not all on the socket yet
  // The pipeline: each statement's first result (the rest are read and dropped), how many
  // statements have had all their results, and what came after them before the Sync's answer
  // (a failed commit's error).
  std::vector<Result> results;
  std::size_t ended = 0;
  std::size_t main = 0;      // the call's own statement
  bool wrapped = false;      // BEGIN … COMMIT and the WAL position (recordCommit)
  int nullsAfter = 0;        // nulls in a row once every statement has ended
  Call call;
};

// The loop's eventfd, shared with the hook the pool keeps for as long as it lives.
struct WriteLoop::Wake {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
  }
};

WriteLoop::WriteLoop(Pool& pool) : pool_(pool), wake_(std::make_shared<Wake>()) {
  thread_ = std::thread([this] { run(); });
  pool_.onGivenBack([wake = wake_, loopThread = thread_.get_id()] {
    // What the loop gives back itself it sees before it next waits.
    if (std::this_thread::get_id() != loopThread) wake->signal();
  });
}

WriteLoop::~WriteLoop() { stop(); }

void WriteLoop::submit(Call call) {
  bool closing = false;
  {
    MutexLock lock(mutex_);
    closing = stopping_;
    if (!closing) ++sending_;  // the loop does not end while this call is on its way to it
  }
  if (closing) {
    call.done(Outcome{Result{}, loopClosing()});
    return;
  }
  // With a connection free, the statement is sent from here: it is on its way to the server
  // while the loop's thread wakes to wait for its answer. It never waits: the connection is
  // lent only when one is idle, and its socket does not block.
  std::unique_ptr<Link> sent;
  PGconn* conn = nullptr;
  if (pool_.tryLend(&conn, false) == Pool::Lent::connection) {
    sent = std::make_unique<Link>();
    sent->conn = conn;
    sent->call = std::move(call);
    send(*sent);  // a send that fails answers its call here
  }
  {
    MutexLock lock(mutex_);
    --sending_;
    if (sent == nullptr) {
      submitted_.push_back(std::move(call));
    } else if (sent->conn != nullptr) {
      sentHere_.push_back(std::move(sent));
    }
  }
  wake_->signal();
}

void WriteLoop::stop() {
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    stopped_ = true;
  }
  wake_->signal();
  if (thread_.joinable()) thread_.join();
}

void WriteLoop::finish(Link& link, Outcome outcome, bool keep) {
  // The connection goes back first: what `done` does may read through the pool.
  PGconn* conn = std::exchange(link.conn, nullptr);
  if (keep) {
    pool_.giveBack(conn);
  } else {
    PQfinish(conn);
    pool_.giveRoomBack();
  }
  Call call = std::move(link.call);
  call.done(std::move(outcome));
}

void WriteLoop::connectFailed(Link& link, const StoreError& error) {
  PQfinish(std::exchange(link.conn, nullptr));
  pool_.giveRoomBack();
  // With no other connection running, the database is away: the calls waiting would meet the same.
  const bool othersRun = std::any_of(links_.begin(), links_.end(), [&](const std::unique_ptr<Link>& other) {
    return other.get() != &link && other->conn != nullptr && other->state != Link::State::connecting;
  });
  std::deque<Call> failing;
  if (!othersRun) failing.swap(waiting_);
  link.call.done(Outcome{Result{}, error});
  for (Call& call : failing) call.done(Outcome{Result{}, error});
}

// Sends the link's call on its open connection, as exec's pipeline (connection.cpp): the
// session's setup and the statement, one Sync; a send that fails ends the call with the error.
void WriteLoop::send(Link& link) {
  PGconn* conn = link.conn;
  link.state = Link::State::running;
  const int timeoutMs = pool_.settings().statementTimeoutMs;
  Session* session = sessionOf(conn);
  if (session != nullptr) session->recordCommit = link.call.recordCommit;
  link.wrapped = session != nullptr && session->recordCommit;
  std::vector<const char*> statements;
  if (link.wrapped) statements.push_back("BEGIN");
  if (session != nullptr) statements.push_back(session->setup.c_str());
  link.main = statements.size();
  statements.push_back(link.call.sql);
  if (link.wrapped) {
    statements.push_back("COMMIT");
    statements.push_back("SELECT pg_current_wal_lsn()::text");
  }
  link.results.clear();
  link.results.resize(statements.size());
  link.ended = 0;
  link.nullsAfter = 0;
  std::vector<const char*> values;
  values.reserve(link.call.params.size());
  for (const auto& p : link.call.params) values.push_back(p ? p->c_str() : nullptr);
  bool sent = PQsetnonblocking(conn, 1) == 0 && PQenterPipelineMode(conn) == 1;
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    const bool own = i == link.main;
    sent = PQsendQueryParams(conn, statements[i], own ? static_cast<int>(values.size()) : 0, nullptr,
                             own ? values.data() : nullptr, nullptr, nullptr, 0) == 1;
  }
  sent = sent && PQpipelineSync(conn) == 1;
  const int flushed = sent ? PQflush(conn) : -1;
  if (flushed < 0) {
    finish(link, Outcome{Result{}, describeError(conn, Result{}, link.call.what, timeoutMs), 0}, false);
    return;
  }
  link.flushing = flushed == 1;
}

void WriteLoop::startCalls() {
  while (!waiting_.empty()) {
    // Calls already have connections being opened for them.
    const auto opening = static_cast<std::size_t>(std::count_if(links_.begin(), links_.end(), [](const std::unique_ptr<Link>& l) {
      return l->conn != nullptr && l->state == Link::State::connecting;
    }));
    if (opening >= waiting_.size()) return;
    PGconn* conn = nullptr;
    const Pool::Lent lent = pool_.tryLend(&conn);
    if (lent == Pool::Lent::none) return;  // a connection given back wakes the loop
    auto link = std::make_unique<Link>();
    link->call = std::move(waiting_.front());
    waiting_.pop_front();
    if (lent == Pool::Lent::connection) {
      link->conn = conn;
      links_.push_back(std::move(link));
      send(*links_.back());
      continue;
    }
    link->conn = startConnection(pool_.settings());
    if (link->conn == nullptr || PQstatus(link->conn) == CONNECTION_BAD) {
      const StoreError error = connectFailure(link->conn, pool_.settings());
      connectFailed(*link, error);
      continue;
    }
    link->state = Link::State::connecting;
    link->polling = PGRES_POLLING_WRITING;
    link->deadline = Clock::now() + std::chrono::seconds(std::max(1, pool_.settings().connectTimeoutSeconds));
    links_.push_back(std::move(link));
  }
}

// Goes on with `link` after poll saw `events` on its socket (0: its deadline passed).
void WriteLoop::advance(Link& link, short events) {
  PGconn* conn = link.conn;
  const int timeoutMs = pool_.settings().statementTimeoutMs;
  if (link.state == Link::State::connecting) {
    if (events == 0) {
      connectFailed(link, {StoreCode::unavailable, std::string(kUnavailablePrefix) + "cannot connect to " +
                                                       pool_.settings().shown + ": no answer within " +
                                                       std::to_string(pool_.settings().connectTimeoutSeconds) + " s"});
      return;
    }
    link.polling = PQconnectPoll(conn);
    if (link.polling == PGRES_POLLING_FAILED) {
      connectFailed(link, connectFailure(conn, pool_.settings()));
      return;
    }
    if (link.polling != PGRES_POLLING_OK) return;
    if (StoreError error = pool_.adopt(conn); !error.empty()) {
      connectFailed(link, error);
      return;
    }
    send(link);  // opened for this call: it runs now
    return;
  }
  if ((events & POLLOUT) != 0 && link.flushing) {
    const int flushed = PQflush(conn);
    if (flushed < 0) {
      finish(link, Outcome{Result{}, describeError(conn, Result{}, link.call.what, timeoutMs), 0}, false);
      return;
    }
    link.flushing = flushed == 1;
  }
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  if (PQconsumeInput(conn) == 0) {
    finish(link, Outcome{Result{}, describeError(conn, Result{}, link.call.what, timeoutMs), 0}, false);
    return;
  }
  readResults(link);
}

// Takes what has come of the link's pipeline: each statement's results and a null after them,
// then the Sync's answer (a failed commit answers an error first). The call is answered once the
// Sync's answer is in: without it nothing is known to be committed, whatever the statement said.
void WriteLoop::readResults(Link& link) {
  PGconn* conn = link.conn;
  const int timeoutMs = pool_.settings().statementTimeoutMs;
  bool synced = false;
  while (PQisBusy(conn) == 0) {
    PGresult* got = PQgetResult(conn);
    if (link.ended < link.results.size()) {
      if (got == nullptr) {
        ++link.ended;
      } else if (link.results[link.ended].res == nullptr) {
        link.results[link.ended] = Result(got);
      } else {
        PQclear(got);
      }
      continue;
    }
    if (got == nullptr) {
      if (++link.nullsAfter < 2) continue;
      break;  // two in a row: nothing more is coming
    }
    link.nullsAfter = 0;
    Result after(got);
    if (after.status() == PGRES_PIPELINE_SYNC) {
      synced = true;
      break;
    }
    if (!after.ok()) link.results.push_back(std::move(after));
  }
  if (!synced && link.nullsAfter < 2 && PQstatus(conn) == CONNECTION_OK) return;  // more is to come
  // A connection that cannot leave the pipeline (or is left in a failed transaction) is closed
  // as it is given back (Pool::giveBack).
  PQexitPipelineMode(conn);
  Outcome outcome;
  std::vector<Result>& results = link.results;
  const auto failed = [](const Result& r) { return r.res != nullptr && !r.ok() && r.status() != PGRES_PIPELINE_ABORTED; };
  // The first failure is the answer (a statement after it was not run).
  const auto first = std::find_if(results.begin(), results.end(), failed);
  if (first != results.end()) {
    outcome.error = describeError(conn, *first, link.call.what, timeoutMs);
  } else if (!synced || std::any_of(results.begin(), results.end(), [](const Result& r) { return !r.ok(); })) {
    outcome.error = describeError(conn, Result{}, link.call.what, timeoutMs);  // lost: libpq says why
  } else {
    if (link.wrapped) {
      const Result& position = results.back();
      if (position.rows() == 1 && !position.isNull(0, 0)) {
        outcome.committed = parseWalPosition(position.text(0, 0)).value_or(0);
      }
    }
    outcome.result = std::move(results[link.main]);
  }
  results.clear();
  PQsetnonblocking(conn, 0);
  finish(link, std::move(outcome), !connectionLost(conn));
}

void WriteLoop::run() {
  std::vector<pollfd> fds;
  for (;;) {
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      while (!submitted_.empty()) {
        waiting_.push_back(std::move(submitted_.front()));
        submitted_.pop_front();
      }
      for (auto& link : sentHere_) links_.push_back(std::move(link));
      sentHere_.clear();
      // A call still on its way (submit) keeps the loop going: it wakes the loop once here.
      stopping = stopping_ && sending_ == 0;
    }
    startCalls();
    // Links whose call was answered have no connection left.
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const std::unique_ptr<Link>& l) { return l->conn == nullptr; }),
                 links_.end());
    if (stopping && links_.empty()) {
      if (waiting_.empty()) return;
      // No connection could be had for them, and none is coming back: the pool is closing.
      for (Call& call : std::exchange(waiting_, {})) call.done(Outcome{Result{}, loopClosing()});
      return;
    }
    fds.clear();
    fds.push_back({wake_->fd, POLLIN, 0});
    auto until = Clock::time_point::max();
    for (const auto& link : links_) {
      short events = POLLIN;
      if (link->state == Link::State::connecting) {
        events = link->polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        until = std::min(until, link->deadline);
      } else if (link->flushing) {
        events |= POLLOUT;
      }
      fds.push_back({PQsocket(link->conn), events, 0});
    }
    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(wake_->fd, &count, sizeof count);
    }
    const auto now = Clock::now();
    // The links as polled: those added or answered meanwhile are not among them.
    const std::size_t polled = fds.size() - 1;
    std::vector<Link*> current;
    current.reserve(polled);
    for (std::size_t i = 0; i < polled; ++i) current.push_back(links_[i].get());
    for (std::size_t i = 0; i < polled; ++i) {
      Link& link = *current[i];
      if (link.conn == nullptr) continue;
      const short events = fds[i + 1].revents;
      if (events != 0) {
        advance(link, events);
      } else if (link.state == Link::State::connecting && now >= link.deadline) {
        advance(link, 0);
      }
    }
  }
}

}  // namespace service::postgres
