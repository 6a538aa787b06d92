// The listener and the server's life: bind, accept, the sweep of deadlines, stop; the entry points of server.h.
//
// A sweep every 100 ms closes connections past their deadline (header, body, idle, write or
// linger); while answers hold more than the budget, or others wait for it, the connections that
// do not take theirs; and gives memory back to the system once many answers have been made.
#include "service/http/server.h"

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "service/http/connection.h"
#include "service/http/server_state.h"

namespace service {

namespace asio = boost::asio;
using http::Clock;
using http::Connection;
using http::ConnectionPtr;
using http::Phase;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// While answers hold more than the budget, or connections hold more and requests wait for it,
// an answer not taken within this is given up (its connection closed), largest first, until the
// budget holds again.
constexpr auto kPressureWriteTime = std::chrono::seconds(2);
// The memory freed after answers is given back to the system, at most once in this time: the
// answers' many smaller allocations (rows read, JSON made, parts) leave the allocator's arenas,
// one per worker thread, holding freed pages that it would otherwise keep. It is given back
// once this many bytes of answers have been made and what connections hold is back under half
// the budget, or, after any answers of some size, once connections hold next to nothing.
constexpr auto kGiveBackInterval = std::chrono::seconds(1);
constexpr std::size_t kGiveBackAfterBytes = 32 * 1024 * 1024;
constexpr std::size_t kGiveBackWhenQuietBytes = 1024 * 1024;

// Closes connections that do not take their answers while those answers hold the budget, or
// while what connections hold keeps others waiting.
void relievePressure(HttpServer& server, Clock::time_point now) {
  const auto othersWait = [&server] {
    return server.budget.exceeded() && (!server.queued.empty() || !server.parked.empty());
  };
  if (!server.budget.answersExceed() && !othersWait()) return;
  std::vector<ConnectionPtr> stalled;
  for (const auto& [id, c] : server.connections) {
    // A connection whose next part a worker is making is not waiting for its client.
    if (c->phase == Phase::writing && !c->parts.coming && now - c->writeSince >= kPressureWriteTime) {
      stalled.push_back(c);
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->held.bytes > b->held.bytes; });
  for (const auto& c : stalled) {
    if (!server.budget.answersExceed() && !othersWait()) break;
    http::closeConnection(server, c);
  }
}

// Gives the memory that answers left behind back to the system (see kGiveBackAfterBytes), on a
// worker: the allocator walks its arenas meanwhile.
void giveBackMemory(HttpServer& server, Clock::time_point now) {
#if defined(__GLIBC__)
  if (now - server.lastGiveBack < kGiveBackInterval) return;
  const std::size_t held = server.budget.held();
  const bool many = server.answerBytesMade >= kGiveBackAfterBytes && held <= server.settings.bufferBudgetBytes / 2;
  const bool quiet = server.answerBytesMade >= kGiveBackWhenQuietBytes && held <= kGiveBackWhenQuietBytes &&
                     server.budget.reserved() == 0;
  if (!many && !quiet) return;
  server.answerBytesMade = 0;
  server.lastGiveBack = now;
  asio::post(*server.workers, [] { malloc_trim(0); });
#else
  (void)server;
  (void)now;
#endif
}

void sweep(HttpServer& server) {
  server.sweepTimer.expires_after(kSweepInterval);
  server.sweepTimer.async_wait([&server](const error_code& ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::vector<ConnectionPtr> expired;
    for (const auto& [id, c] : server.connections) {
      if (c->deadline <= now) expired.push_back(c);
    }
    for (const auto& c : expired) http::timeOut(server, c);
    relievePressure(server, now);
    giveBackMemory(server, now);
    if (!server.stopping || !server.connections.empty()) sweep(server);
  });
}

std::string formatPeer(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "-";
  const std::string address = remote.address().to_string();
  return (remote.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(remote.port());
}

// The stream of a connection just accepted: TLS when the server speaks it.
std::unique_ptr<http::ByteStream> streamFor(HttpServer& server, tcp::socket socket) {
  if (server.settings.tls) return http::makeTlsStream(std::move(socket), server.readBuffer, *server.settings.tls);
  return std::make_unique<http::PlainStream>(std::move(socket), server.readBuffer);
}

void acceptNext(HttpServer& server) {
  server.acceptor.async_accept([&server](const error_code& ec, tcp::socket socket) {
    if (server.stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of file descriptors or a similar passing failure: try again shortly.
      server.acceptRetry.expires_after(kAcceptRetryDelay);
      server.acceptRetry.async_wait([&server](const error_code& waitError) {
        if (!waitError && !server.stopping) acceptNext(server);
      });
      return;
    }
    if (static_cast<int>(server.connections.size()) >= server.settings.maxConnections) {
      error_code ignored;
      socket.close(ignored);
      acceptNext(server);
      return;
    }
    error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer = formatPeer(socket);
    error_code remoteError;
    const tcp::endpoint remote = socket.remote_endpoint(remoteError);
    auto c = std::make_shared<Connection>(server, streamFor(server, std::move(socket)));
    c->id = server.nextId++;
    c->peer = std::move(peer);
    c->peerAddress = remoteError ? std::string() : remote.address().to_string();
    c->phase = Phase::head;
    c->deadline = Clock::now() + server.settings.headerTimeout;
    server.connections.emplace(c->id, c);
    server.connectionCount = static_cast<int>(server.connections.size());
    http::openConnection(server, c);
    acceptNext(server);
  });
}

void beginStop(HttpServer& server) {
  if (server.stopping) return;
  server.stopping = true;
  error_code ignored;
  server.acceptor.close(ignored);
  server.acceptRetry.cancel();
  std::vector<ConnectionPtr> all;
  for (const auto& [id, c] : server.connections) all.push_back(c);
  const auto graceEnd = Clock::now() + http::kStopWriteGrace;
  for (const auto& c : all) {
    if (c->phase == Phase::handling && !c->queued) continue;  // its answer is sent, then it closes
    if (c->phase == Phase::writing || (c->phase == Phase::streaming && c->replyWriting)) {
      c->deadline = std::min(c->deadline, graceEnd);
      continue;
    }
    http::closeConnection(server, c);
  }
  server.parked.clear();
  server.queued.clear();
  http::finishIfStopped(server);
}

}  // namespace

void http::finishIfStopped(HttpServer& server) {
  if (!server.stopping || !server.connections.empty()) return;
  server.sweepTimer.cancel();
  server.io.stop();
}

HttpServerStart startHttpServer(const HttpServerSettings& settings, RequestHandler handler, LogSink log) {
  HttpServerStart start;
  auto server = std::make_shared<HttpServer>(settings, std::move(handler), std::move(log));
  error_code ec;
  tcp::resolver resolver(server->io);
  const auto endpoints = resolver.resolve(settings.host, std::to_string(settings.port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    start.error = ec ? ec.message() : "no such address";
    return start;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  server->acceptor.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(endpoint, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    start.error = ec.message();
    return start;
  }
  const tcp::endpoint bound = server->acceptor.local_endpoint(ec);
  start.port = bound.port();
  const asio::ip::address address = bound.address();
  start.tls = settings.tls != nullptr;
  start.loopback =
      !ec && (address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                        asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()));
  server->workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, settings.workers)));
  if (settings.isWrite) {
    server->writers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, settings.workers)));
  }
  start.server = std::move(server);
  return start;
}

void serveHttp(HttpServer& server) {
  asio::post(server.io, [&server] {
    if (server.stopAsked) {
      beginStop(server);
      return;
    }
    acceptNext(server);
    sweep(server);
  });
  server.io.run();
  server.workers->join();
  if (server.writers) server.writers->join();
  // Answers still to come are given up (the I/O has stopped), but their takers hold the server.
  MutexLock lock(server.laterMutex);
  while (server.laterOpen > 0) server.laterGone.wait(lock);
}

void stopHttpServer(HttpServer& server) {
  if (server.stopAsked.exchange(true)) return;
  asio::post(server.io, [&server] { beginStop(server); });
}

int openConnections(const HttpServer& server) { return server.connectionCount; }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace service
