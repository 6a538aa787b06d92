// Matching a method and path against the routes.
#include "service/http/route_table.h"

#include <stdexcept>

namespace service {

namespace {

// True when the route takes `method`, with HEAD taken wherever GET is. The comparison is byte for
// byte, so "get" is not "GET".
bool serves(const Route& route, std::string_view method) {
  for (const auto& served : route.methods) {
    if (served == method || (method == "HEAD" && served == "GET")) return true;
  }
  return false;
}

// "/" itself is an exact path.
bool isPrefix(const Route& route) { return route.path.size() > 1 && route.path.back() == '/'; }

// The slashes on both sides make "{id}" a whole segment with something after it: "/x/{id}/y" is a
// pattern, while "/x/{id}" is matched as plain text.
constexpr std::string_view kIdSegment = "/{id}/";

bool isPattern(const Route& route) { return route.path.find(kIdSegment) != std::string::npos; }

// The segment of `path` in place of the pattern route's "{id}": not empty, without "/"; or nothing.
bool segmentOf(const Route& route, std::string_view path, std::string_view& tail) {
  const std::size_t at = route.path.find(kIdSegment);
  if (at == std::string::npos) return false;
  // Each half keeps its slash: "/memories/{id}/revisions" splits into "/memories/" and
  // "/revisions", 10 characters each.
  const std::string_view before = std::string_view(route.path).substr(0, at + 1);
  const std::string_view after = std::string_view(route.path).substr(at + kIdSegment.size() - 1);
  // The length test keeps the halves from sharing a slash and the subtraction below from wrapping.
  // "/memories//revisions" has just 20 characters, an empty segment, and is refused;
  // "/memories/12/revisions" has 22 and leaves "12".
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return false;
  }
  tail = path.substr(before.size(), path.size() - before.size() - after.size());
  return tail.find('/') == std::string_view::npos;
}

// The tail of `path` under the prefix route `route`: not empty, without "/"; or nothing.
bool tailOf(const Route& route, std::string_view path, std::string_view& tail) {
  if (!isPrefix(route)) return false;
  if (path.size() <= route.path.size() || path.compare(0, route.path.size(), route.path) != 0) return false;
  tail = path.substr(route.path.size());
  return tail.find('/') == std::string_view::npos;
}

void addMethods(std::string& list, const Route& route) {
  for (const auto& method : route.methods) {
    if (list.find(method) != std::string::npos) continue;
    if (!list.empty()) list += ", ";
    list += method;
  }
}

}  // namespace

int refusalStatus(Refusal why) {
  switch (why) {
    case Refusal::notFound:
      return 404;
    case Refusal::methodNotAllowed:
      return 405;
    case Refusal::hostRefused:
    case Refusal::originRefused:
    case Refusal::crossSiteChange:
    case Refusal::missingCsrf:
    case Refusal::insufficientScope:
    case Refusal::notMember:
      return 403;
    case Refusal::missingCredential:
    case Refusal::badCredential:
      return 401;
    case Refusal::unsupportedMediaType:
      return 415;
    case Refusal::unavailable:
      return 503;
    case Refusal::tooManyFailures:
      return 429;
    case Refusal::lookupFailed:
      return 500;
  }
  // Catches a value outside the enumerators, since every case above returns.
  return 500;
}

void RouteTable::add(Route route) {
  if (route.family == nullptr || !route.handler || route.methods.empty() || route.path.empty()) {
    throw std::logic_error("route " + route.name + " lacks a family, a handler, a method or a path");
  }
  // Both checks throw before the table is touched, so a refused route leaves it as it was. Paths
  // compare as text, and HEAD counts as taken where GET is, so adding HEAD there throws.
  for (const auto& other : routes_) {
    if (other.path != route.path) continue;
    for (const auto& method : route.methods) {
      if (serves(other, method)) throw std::logic_error("route " + route.name + " repeats " + method + " " + route.path);
    }
  }
  routes_.push_back(std::move(route));
}

// `tail` views the caller's `path` and `route` points into the table, so both must outlive the
// result.
RouteMatch RouteTable::match(std::string_view method, std::string_view path) const {
  RouteMatch found;
  // An exact path first; else the longest prefix that takes the rest as its tail.
  for (const auto& route : routes_) {
    if (route.path != path || isPrefix(route) || isPattern(route)) continue;
    found.family = route.family;
    addMethods(found.allowed, route);
    if (serves(route, method)) {
      found.route = &route;
      return found;
    }
  }
  // The path is known but not with this method: stopping here keeps a pattern or prefix from
  // answering for it, and `allowed` holds what the exact routes serve.
  if (found.family != nullptr) return found;
  for (const auto& route : routes_) {
    std::string_view tail;
    if (!segmentOf(route, path, tail)) continue;
    found.family = route.family;
    addMethods(found.allowed, route);
    if (serves(route, method)) {
      found.route = &route;
      found.tail = tail;
    }
  }
  if (found.family != nullptr) {
    if (found.route != nullptr) found.allowed.clear();
    return found;
  }
  std::size_t longest = 0;
  for (const auto& route : routes_) {
    std::string_view tail;
    if (!tailOf(route, path, tail) || route.path.size() < longest) continue;
    // A tail holds no "/", so a prefix that fits ends at the path's last one, and all that fit
    // have equal length. The first resets `found`; the rest add their methods to it.
    if (route.path.size() > longest) {
      longest = route.path.size();
      found = RouteMatch{};
      found.family = route.family;
    }
    addMethods(found.allowed, route);
    if (serves(route, method)) {
      found.route = &route;
      found.tail = tail;
    }
  }
  if (found.route != nullptr) found.allowed.clear();
  return found;
}

}  // namespace service
