// Tests of matching a method and path against a route table.
#include "service/http/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace service {
namespace {

// `add` refuses a route without a family and `match` hands back its address, so one constant
// serves all the test routes; neither calls its functions.
const RouteFamily kFamily{"test", [](const RefusedRequest& r) { return Reply{r.status, "", {}}; },
                          [](int status, std::string_view) { return Reply{status, "", {}}; }};

// Fills what `add` insists on, family and handler included, so that a test names only methods and
// path; the other fields keep their defaults.
Route route(std::string name, std::vector<std::string> methods, std::string path) {
  Route r;
  r.name = std::move(name);
  r.methods = std::move(methods);
  r.path = std::move(path);
  r.family = &kFamily;
  r.handler = [](const RequestContext&, const HttpRequest&) { return Reply{}; };
  return r;
}

// "one" and "change" share a prefix path, so that the methods of two routes have to be joined;
// "revisions" and "restore" differ only after the "{id}".
TEST(RouteTable, MatchesExactPathsPatternsAndOnePartBelowAPrefix) {
  RouteTable table;
  table.add(route("list", {"GET"}, "/api/memories"));
  table.add(route("one", {"GET", "DELETE"}, "/api/memories/"));
  table.add(route("change", {"PATCH"}, "/api/memories/"));
  table.add(route("remember", {"POST"}, "/api/tools/call"));
  table.add(route("revisions", {"GET"}, "/api/memories/{id}/revisions"));
  table.add(route("restore", {"POST"}, "/api/memories/{id}/restore"));
  // The refused rows probe the edges: an empty tail or segment, a slash within it, a slash too
  // many at the end.
  static const struct {
    const char* method;
    const char* path;
    const char* route;  // null: none
    const char* tail;
    const char* allowed;  // when no route: the methods the path serves; null: the path is unknown
  } kCases[] = {
      {"GET", "/api/memories", "list", "", ""},
      {"HEAD", "/api/memories", "list", "", ""},
      {"POST", "/api/memories", nullptr, "", "GET"},
      {"GET", "/api/memories/12", "one", "12", ""},
      {"DELETE", "/api/memories/12", "one", "12", ""},
      {"PATCH", "/api/memories/12", "change", "12", ""},
      {"PUT", "/api/memories/12", nullptr, "", "GET, DELETE, PATCH"},
      {"GET", "/api/memories/", nullptr, "", nullptr},
      {"GET", "/api/memories/12/x", nullptr, "", nullptr},
      {"GET", "/api/memories/12/revisions", "revisions", "12", ""},
      {"HEAD", "/api/memories/7/revisions", "revisions", "7", ""},
      {"POST", "/api/memories/12/restore", "restore", "12", ""},
      {"GET", "/api/memories/12/restore", nullptr, "", "POST"},
      {"GET", "/api/memories//revisions", nullptr, "", nullptr},
      {"GET", "/api/memories/1/2/revisions", nullptr, "", nullptr},
      {"GET", "/api/memories/12/revisions/", nullptr, "", nullptr},
      {"GET", "/api/memories/{id}/revisions", "revisions", "{id}", ""},
      {"POST", "/api/tools/call", "remember", "", ""},
      {"GET", "/api/tools/call", nullptr, "", "POST"},
      {"POST", "/api/tools/call/", nullptr, "", nullptr},
      {"GET", "/api", nullptr, "", nullptr},
      {"GET", "/", nullptr, "", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch match = table.match(c.method, c.path);
    if (c.route == nullptr) {
      EXPECT_EQ(match.route, nullptr);
      // The family tells an unknown path from one served with other methods.
      EXPECT_EQ(match.family != nullptr, c.allowed != nullptr);
      if (c.allowed != nullptr) {
        // The order is that of adding: GET and DELETE from "one", then PATCH from "change".
        EXPECT_EQ(match.allowed, c.allowed);
      }
    } else {
      // Ends the test here on null, as the next line reads through the pointer.
      ASSERT_NE(match.route, nullptr);
      EXPECT_EQ(match.route->name, c.route);
      EXPECT_EQ(match.tail, c.tail);
    }
  }
}

TEST(RouteTable, ARepeatedMethodAndPathIsRefused) {
  RouteTable table;
  table.add(route("a", {"GET", "POST"}, "/x"));
  EXPECT_THROW(table.add(route("b", {"POST"}, "/x")), std::logic_error);
  // Routes may share a path when their methods differ: "c" brings DELETE, which "a" does not
  // serve.
  EXPECT_NO_THROW(table.add(route("c", {"DELETE"}, "/x")));
  Route incomplete = route("d", {"GET"}, "/y");
  // Assigning null empties the std::function, which `add` takes for a missing handler; method and
  // path alone would pass.
  incomplete.handler = nullptr;
  EXPECT_THROW(table.add(std::move(incomplete)), std::logic_error);
}

}  // namespace
}  // namespace service
