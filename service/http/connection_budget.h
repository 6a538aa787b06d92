// A connection's part in the buffer budget: what it holds and may read, parking it and resuming it.
#pragma once

#include <cstddef>

#include "service/http/connection.h"

namespace service::http {

/// Counts what `c` holds now in the budget: the request read so far, its buffers and its
/// stream's, and of its answer the part being written, the next one being made, what its producer
/// and gzip hold, and what a streamed answer's writer has queued.
void recount(HttpServer& server, Connection& c);

/// Gives back all that `c` held: it is closed.
void releaseHolding(HttpServer& server, Connection& c);

/// How many bytes `c` may read now; 0: it waits for the budget. A lingering or streaming
/// connection only drops what it reads, and is never held back.
std::size_t readAllowance(const HttpServer& server, const Connection& c);

/// Whether `c` may read anything now.
inline bool budgetAllows(const HttpServer& server, const Connection& c) { return readAllowance(server, c) > 0; }

/// `c` is not read again before the budget allows it.
void park(HttpServer& server, const ConnectionPtr& c);

/// The complete request of `c` waits for the budget before its handler runs; nothing more is
/// read from `c` meanwhile.
void queueRequest(HttpServer& server, const ConnectionPtr& c);

/// Lets go of what waits, as far as the budget allows now: one pass of the queued requests to
/// their handlers first, then one of the parked connections back to reading.
void resumeParked(HttpServer& server);

}  // namespace service::http
