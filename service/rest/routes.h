// The REST routes: the exchange tolv-seed speaks and the endpoints that read and tend memories,
// registered in the service's one route table (http/route_table.h) under a base path.
//
//   RouteTable table;
//   addRestRoutes(table, {&service, "/api/v1/mcp"});                          // the bearer key
//   addRestRoutes(table, {&service, "/page/api", Credential::session, &page}); // behind the page
//
//   POST   {base}/tools/call       store a memory (tolv_remember)
//   GET    {base}/memories         list, or search with q
//   GET    {base}/memories/{id}    one memory; PATCH changes it, DELETE forgets it
//   GET    {base}/stats            counts; {base}/stats/headings: repeated headings
//   GET    {base}/export           JSON Lines or Markdown
//   POST   {base}/import           a JSON Lines export
//   POST   {base}/mirror           files and their sections, each file's memories brought in step
//   GET    {base}/memories/{id}/revisions   the texts a memory held before
//   POST   {base}/memories/{id}/restore     a retired memory live again
#pragma once

#include <string>
#include <string_view>

#include "service/http/route_table.h"
#include "service/rest/handlers.h"

namespace service {

/// What a peer whose failed credentials wait for their answers is told (429).
inline constexpr const char* kTooManyFailures =
    "too many failed attempts from this address; try again in a few seconds";

/// How REST words the front door's refusals and the HTTP layer's: {"success":false,"error":"…"}.
const RouteFamily& restFamily();

/// Where and for whom the REST routes are served. `service` must outlive the table.
struct RestRoutes {
  const ServiceContext* service = nullptr;
  std::string base;  // "" or "/…" without a trailing "/"
  Credential credential = Credential::bearer;
  const RouteFamily* family = &restFamily();
  // A remember of a small memory whose caller is known from the head is parsed on the I/O thread
  // and queued straight for the store's writer, when the store queues writes (every write
  // answers through Reply::later, so that no thread waits for its commit).
  bool quickRemember = false;
};

/// How the front door refuses a caller the store could not be asked about: unavailable (503,
/// try again soon) when the database is away for a moment, lookupFailed (500) otherwise.
Refusal lookupRefusal(StoreCode code);

/// Adds the REST routes of `routes` to `table`.
void addRestRoutes(RouteTable& table, const RestRoutes& routes);

/// The media types of a JSON body, and of a JSON Lines import.
inline constexpr std::string_view kJsonType = "application/json";

}  // namespace service
