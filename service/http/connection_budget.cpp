// A connection's part in the buffer budget (see connection_budget.h).
#include "service/http/connection_budget.h"

#include "service/http/handling.h"
#include "service/http/server_state.h"

namespace service::http {

void recount(HttpServer& server, Connection& c) {
  Holding now;
  now.answer = c.outputHead.capacity() + c.outputBody.capacity() + c.streamQueued + c.parts.held +
               (c.parts.coming ? kAnswerPartBytes : 0);
  now.bytes = now.answer + c.input.capacity() + c.parser.request.body.capacity() + c.stream->heldBytes();
  if (c.phase == Phase::head || c.phase == Phase::body) now.bytes += c.parser.headBytes + c.parser.trailerBytes;
  server.budget.recount(c.peerAddress, c.held, now);
  c.held = now;
}

void releaseHolding(HttpServer& server, Connection& c) {
  server.budget.recount(c.peerAddress, c.held, Holding{});
  c.held = Holding{};
}

std::size_t readAllowance(const HttpServer& server, const Connection& c) {
  // Read and dropped, never held (a stream reads only to see its client go away).
  if (c.phase == Phase::lingering || c.phase == Phase::streaming) return kReadBufferBytes;
  const bool declared = c.phase == Phase::body && c.parser.framing == BodyFraming::length;
  return server.budget.readAllowance(c.peerAddress, c.held.bytes, declared ? c.parser.contentLength : 0);
}

void park(HttpServer& server, const ConnectionPtr& c) {
  c->parked = true;
  server.parked.push_back(c);
}

void queueRequest(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::handling;
  c->deadline = Clock::time_point::max();
  c->queued = true;
  server.queued.push_back(c);
}

void resumeParked(HttpServer& server) {
  // One pass over the requests waiting now, in order: each goes to its handler if the budget
  // allows it for its peer.
  for (std::size_t waiting = server.queued.size(); !server.stopping && waiting > 0 && !server.queued.empty();
       --waiting) {
    const ConnectionPtr c = server.queued.front().lock();
    server.queued.pop_front();
    if (!c || c->phase == Phase::closed || !c->queued) continue;
    if (!server.budget.allowsHandling(c->peerAddress)) {
      server.queued.push_back(c);
      continue;
    }
    c->queued = false;
    dispatch(server, c);
  }
  if (server.budget.reserveSpent()) return;
  // One pass over those waiting now: each goes back to reading if the budget allows it.
  for (std::size_t waiting = server.parked.size(); waiting > 0 && !server.parked.empty(); --waiting) {
    const ConnectionPtr c = server.parked.front().lock();
    server.parked.pop_front();
    if (!c || c->phase == Phase::closed) continue;
    if (!budgetAllows(server, *c)) {
      server.parked.push_back(c);
      continue;
    }
    c->parked = false;
    wantRead(server, c);
  }
}

}  // namespace service::http
