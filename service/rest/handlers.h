// The service's answers, as plain functions from a request's parts to a reply, so that they can
// be tested without a socket. routes.h connects them to the HTTP server.
//
// Every reply body is JSON. Failures are {"success":false,"error":"…"}; a stored memory is
// {"success":true,"id":N} (with "duplicate":true when an equal memory was stored already, N
// being that memory's id); a listing is {"success":true,"count":N,"memories":[…]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/caller.h"
#include "service/core/limits.h"
#include "service/core/remember_request.h"
#include "service/http/types.h"
#include "service/store/store.h"

namespace service {

/// Largest request body accepted, in bytes.
inline constexpr std::size_t kMaxBodyBytes = limits::kBody.bytes();

/// Default and largest number of rows a listing returns.
inline constexpr int kDefaultListLimit = limits::kListDefault.number();
inline constexpr int kMaxListLimit = limits::kListMax.number();

/// Content bytes one listing or search answer holds at most (see handleListMemories).
inline constexpr std::size_t kMaxListContentBytes = limits::kListBytes.bytes();

/// What the handlers need: the store to use. Who calls is decided before a handler runs (the
/// front door, http/front_door.h) and handed to it.
struct ServiceContext {
  Store* store = nullptr;
  // The scope of a memory remembered through the importer's exchange (POST tools/call) or an
  // import line without one: shared, private, or each caller's own default (--import-scope).
  ScopeRequest importScope = ScopeRequest::shared;
};

/// A stored memory as every REST answer writes it: id, server, type, project (null when none),
/// tags, confidence, stored_at, author, scope, content.
nlohmann::ordered_json memoryJson(const StoredMemory& row);

/// How REST answers a store call that failed with `code`: the one table of it.
///   notFound 404, badInput 400, conflict 409 (the answer names the other memory),
///   unavailable 503 with Retry-After: 1 (the database is away for a moment),
///   writesRefused 503 (until the service is restarted), full and failed 500.
struct StoreFailureStatus {
  int status = 500;
  bool retrySoon = false;  // the answer carries Retry-After: 1
};
StoreFailureStatus storeFailureStatus(StoreCode code);

/// The answer to a failed store call: {"success":false,"error":message} with the status and
/// headers of storeFailureStatus.
Reply storeFailure(const StoreError& error);

/// A memory id of a path: a whole number from 1 up, nothing else; nullopt otherwise.
std::optional<std::int64_t> parseMemoryId(std::string_view text);

/// The answer for a path's id that parseMemoryId refuses (400).
Reply badMemoryId(std::string_view id);

/// A failure answer {"success":false,"error":message} with `status`.
Reply errorReply(int status, std::string_view message);

/// The answer to POST {base}/tools/call: 413 for a
/// body over `kMaxBodyBytes`, 400 for a document that is not a valid remember call, 503 (with
/// Retry-After) when the database cannot be reached at the moment or once the store refuses
/// writes (its file was replaced or removed), 500 when storing fails otherwise, and 200 with the
/// memory's id ("duplicate":true when it was stored already). The memory's author is the caller.
/// A refusal of the document comes at once; the store's answer through Reply::later, once the
/// commit is synced, with no thread waiting for it (the one write path of every interface).
/// `where`: WriteOn::hereIfIdle lets the commit run on the thread that gives the answer its
/// taker, when the store's writer is idle (store.h).
Reply handleToolsCall(const ServiceContext& context, const Caller& caller, std::string_view body,
                      WriteOn where = WriteOn::writer);

/// The answer to GET {base}/memories: 400 for an unknown parameter
/// or a bad value, otherwise 200 with the rows matching "project" and "type", newest first, at
/// most "limit" of them (1 to kMaxListLimit, default kDefaultListLimit), each holding every
/// "tag" given, of "author" when given, with an id below "before" when given (the cursor of the
/// next page), each content cut to at most "chars" bytes when given (then "truncated":true),
/// each with its "author"; 503 as above. With "q" (not empty)
/// the rows are those whose content holds any of its words, best match first, each with a
/// "snippet" (matched words between "**") and its BM25 "score" (lower is better).
/// An answer holds at most kMaxListContentBytes of content: a listing ends before the memory
/// that would pass it and names the last one listed in "next_before_id" ("before_id" of the
/// next call goes on from there); a search leaves the further matches out and says
/// "truncated":true. A first memory larger than the bound comes cut, its item "truncated":true.
Reply handleListMemories(const ServiceContext& context, const Caller& caller, const QueryParams& params);

/// The answer for a path the service does not serve.
Reply notFoundReply(std::string_view method, std::string_view path);

/// The answer for a known path asked with the wrong method; `allowed` is the one method served.
Reply methodNotAllowedReply(std::string_view method, std::string_view allowed);

}  // namespace service
