// The inside of HttpServer, for the server's own files only: its settings, I/O context, pools, connections and budget.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "service/core/mutex.h"
#include "service/http/budget.h"
#include "service/http/server.h"

namespace service {

namespace http {
struct Connection;
}

/// The server. `settings`, `handler` and `log` are fixed once started; `workers` is used from
/// the I/O thread only; `stopAsked` and `connectionCount` may be read from any thread; every
/// other member belongs to the I/O thread.
struct HttpServer {
  HttpServer(const HttpServerSettings& s, RequestHandler h, LogSink l)
      : settings(s), handler(std::move(h)), log(std::move(l)), budget(s.bufferBudgetBytes) {}

  HttpServerSettings settings;
  RequestHandler handler;
  LogSink log;
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer sweepTimer{io};
  boost::asio::steady_timer acceptRetry{io};
  std::unique_ptr<boost::asio::thread_pool> workers;
  std::unique_ptr<boost::asio::thread_pool> writers;  // null: writes run on `workers` too
  // Answers handlers give later (Reply::later) whose taker is still held: the server is not
  // done before they are.
  Mutex laterMutex;
  CondVar laterGone;
  int laterOpen GUARDED_BY(laterMutex) = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<http::Connection>> connections;
  http::BufferBudget budget;
  std::deque<std::weak_ptr<http::Connection>> parked;  // connections waiting for the budget to be read
  std::deque<std::weak_ptr<http::Connection>> queued;  // complete requests waiting for the budget
  // Bytes of answers made since memory was last given back to the system (server.cpp: sweep).
  std::size_t answerBytesMade = 0;
  std::chrono::steady_clock::time_point lastGiveBack;
  std::uint64_t nextId = 1;
  bool stopping = false;
  std::atomic<bool> stopAsked{false};
  std::atomic<int> connectionCount{0};
  std::array<char, http::kReadBufferBytes> readBuffer{};
};

namespace http {

/// Ends serveHttp's run once a stop was asked and the last connection is gone.
void finishIfStopped(HttpServer& server);

}  // namespace http

}  // namespace service
