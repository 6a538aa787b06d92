// The counters of answered requests: by route name and status, latencies into their buckets.
#include "service/http/request_metrics.h"

#include <gtest/gtest.h>

#include <map>

#include "service/http/route_table.h"

namespace service {
namespace {

using std::chrono::microseconds;

const RouteFamily& family() {
  static const RouteFamily f{"test", [](const RefusedRequest&) { return Reply{}; },
                             [](int, std::string_view) { return Reply{}; }};
  return f;
}

void addRoute(RouteTable& table, const std::string& name, const std::string& path) {
  Route route;
  route.name = name;
  route.methods = {"GET"};
  route.path = path;
  route.family = &family();
  route.handler = [](const RequestContext&, const HttpRequest&) { return Reply{}; };
  table.add(std::move(route));
}

std::map<std::string, RequestMetrics::RouteCounts> byName(const RequestMetrics& metrics) {
  std::map<std::string, RequestMetrics::RouteCounts> routes;
  for (auto& route : metrics.snapshot()) routes[route.name] = route;
  return routes;
}

TEST(RequestMetrics, CountsByRouteNameAndStatus) {
  RouteTable table;
  addRoute(table, "page.file", "/page/app.js");
  addRoute(table, "rest.list", "/memories");
  addRoute(table, "page.file", "/page/style.css");
  RequestMetrics metrics;
  metrics.setRoutes(table);
  // Routes of one name share their counters; statuses not listed count as their class.
  metrics.record(0, 200, microseconds(10));
  metrics.record(2, 200, microseconds(10));
  metrics.record(2, 418, microseconds(10));
  metrics.record(1, 503, microseconds(10));
  metrics.record(-1, 404, microseconds(10));
  metrics.record(99, 404, microseconds(10));  // beyond the table: none
  metrics.record(1, 0, microseconds(10));     // no status: counted, as 5xx
  const auto routes = byName(metrics);
  ASSERT_EQ(routes.size(), 3u);
  using Statuses = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(routes.at("page.file").statuses, (Statuses{{"200", 2}, {"4xx", 1}}));
  EXPECT_EQ(routes.at("rest.list").statuses, (Statuses{{"503", 1}, {"5xx", 1}}));
  EXPECT_EQ(routes.at("none").statuses, (Statuses{{"404", 2}}));
  EXPECT_EQ(routes.at("page.file").count, 3u);
}

TEST(RequestMetrics, LatenciesFallIntoTheFirstBucketThatHoldsThem) {
  RequestMetrics metrics;
  static const struct {
    long long micros;
    std::size_t bucket;
  } kCases[] = {
      {0, 0}, {500, 0}, {501, 1}, {1000, 1}, {9999, 4}, {10000, 4}, {10000001, RequestMetrics::kBuckets.size()},
  };
  double sum = 0;
  for (const auto& c : kCases) {
    metrics.record(-1, 200, microseconds(c.micros));
    sum += static_cast<double>(c.micros) / 1e6;
  }
  const auto routes = byName(metrics);
  const auto& none = routes.at("none");
  std::array<std::uint64_t, RequestMetrics::kBuckets.size() + 1> expected{};
  for (const auto& c : kCases) ++expected[c.bucket];
  EXPECT_EQ(none.buckets, expected);
  EXPECT_EQ(none.count, std::size(kCases));
  EXPECT_DOUBLE_EQ(none.sumSeconds, sum);
}

TEST(RequestMetrics, CountsFailedCredentials) {
  RequestMetrics metrics;
  EXPECT_EQ(metrics.failedCredentials(), 0u);
  metrics.failedCredential();
  metrics.failedCredential();
  EXPECT_EQ(metrics.failedCredentials(), 2u);
  EXPECT_TRUE(metrics.snapshot().empty()) << "no route has answered anything";
}

}  // namespace
}  // namespace service
