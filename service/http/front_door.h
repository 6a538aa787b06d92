// The front door: every request is decided here, once, from the route table, before any
// protocol code runs: which route; the Host and Origin checks against DNS rebinding; the media
// type of its body; who the caller is (resolved from the store on every request, so that a
// removed member is refused at once everywhere); which thread runs it. The route's handler gets
// the decided request as a RequestContext.
//
//   FrontDoor door(table, {.hosts = {listenHost, allowedHosts}, .fallback = &rest,
//                          .callerFromHead = …, .lookUpCaller = …});
//   door.configure(settings);                        // the server's head check, pools, refusals
//   startHttpServer(settings, [&door](const HttpRequest& r) { return door.handle(r); }, log);
//
// In order, each refused in the protocol of the path's routes: an unknown path (404); a Host or
// Origin naming a host not served (403); a method the path does not serve (405); a missing or
// unknown credential (401, or 403 for a session's change without its token or from another
// site; 503 when the store cannot be asked); a body of a media type the route does not read
// (415). All but the store's part are known from the head, so no body is read for a request that
// is refused. Failed credentials are slowed down per peer and overall (credential_throttle.h);
// a peer that waits for its bound of them is answered 429 without being checked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/core/caller.h"
#include "service/http/credential_throttle.h"
#include "service/http/host_check.h"
#include "service/http/route_table.h"
#include "service/http/server.h"

namespace service {

/// Who a credential names, when the store had to be asked.
struct CallerLookup {
  Caller caller;                          // nobody: refused (badCredential, unless `refused` says otherwise)
  std::optional<Refusal> refused;         // set: refused for this reason
  std::string detail;                     // unavailable: what failed
};

struct FrontDoorSettings {
  AllowedHosts hosts;
  const RouteFamily* fallback = nullptr;  // words refusals of paths no route has (required)
  // From the head alone, without blocking: the caller when it is known without the store (the
  // owner's key; the owner for anyone when no key is asked); nobody, or a refusal, when the
  // credential can name no one (none sent, a key of no member's form, a session's change without
  // its token); nothing when only the store can tell. Runs on the I/O thread.
  std::function<std::optional<CallerLookup>(const HttpRequest& head, Credential credential)> callerFromHead;
  // The caller, asking the store; runs on a worker, may block.
  std::function<CallerLookup(const HttpRequest& request, Credential credential)> lookUpCaller;
  // Set: the WWW-Authenticate challenge of a bearer route's refusal for want of a credential, a
  // bad one or a scope (OAuth's, naming where the resource's metadata is and the scope needed),
  // in place of the one its family words; empty keeps the family's.
  std::function<std::string(const RefusedRequest& refused)> challenge = nullptr;
  // How failed credentials are slowed down, and where the throttle's lines go.
  CredentialThrottle::Settings throttle = {};
  std::function<void(const std::string& line)> log = nullptr;
};

class FrontDoor {
 public:
  /// `routes` must outlive the door and not change while it serves.
  FrontDoor(const RouteTable& routes, FrontDoorSettings settings);

  /// The answer to a request whose head is in and whose body is not: a refusal, or nothing when
  /// the body may be read. Never blocks (HttpServerSettings::headCheck).
  std::optional<Reply> checkHead(const HttpRequest& head) const;

  /// Whether `request` runs on the pool of writes (HttpServerSettings::isWrite).
  bool writes(const HttpRequest& request) const;

  /// Whether `request` is handled on the I/O thread itself (HttpServerSettings::runsOnIoThread):
  /// its route says so and its caller is known from the head.
  bool runsOnIoThread(const HttpRequest& request) const;

  /// The answer to a complete request: every check of checkHead again, the caller resolved,
  /// then the route's handler.
  Reply handle(const HttpRequest& request) const;

  /// A refusal of the HTTP layer below (413, 414, 431, 408, framing) for `path`, in the protocol
  /// of the path's routes (HttpServerSettings::refusal).
  Reply refuseTransport(int status, std::string_view message, std::string_view path) const;

  /// Sets the server's head check, write test, I/O-thread test and refusals to this door's.
  void configure(HttpServerSettings& settings) const;

  /// Gives every answer a failed credential still waits for now: the server stops.
  void flushDelayedAnswers() const { throttle_->flush(); }

 private:
  struct Decision;
  enum class Stage { head, request };
  Decision decide(const HttpRequest& request, Stage stage) const;
  Reply refuseCaller(const Route& route, const HttpRequest& request, CallerLookup found) const;
  Reply slowed(const HttpRequest& request, Reply refusal) const;
  Reply refuse(const RouteFamily* family, const HttpRequest& request, Refusal why, std::string allowed = {},
               std::string detail = {}, bool bearer = false) const;

  const RouteTable& routes_;
  FrontDoorSettings settings_;
  std::unique_ptr<CredentialThrottle> throttle_;
};

/// The media type of a Content-Type value: lower case, without parameters or blanks.
std::string mediaTypeOf(std::string_view contentType);

/// True when the request's head announces a body (a Content-Length other than 0, or chunks).
bool announcesBody(const HttpRequest& head);

/// The key of an "Authorization: Bearer KEY" header (scheme in any letter case, then blanks);
/// empty when there is none or it is of another scheme.
std::string_view bearerToken(const HttpRequest& request);

}  // namespace service
