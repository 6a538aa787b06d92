// Tests of the service's one route table: which route each method and path reaches, and that
// README's list of routes is the table's.
#include "service/app/service_routes.h"

#include "service/app/options.h"
#include "service/mcp/tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace service {
namespace {

class ServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }
  Store store;
};

TEST_F(ServiceRoutesTest, EachMethodAndPathReachesItsRoute) {
  const ServiceRoutes routes({&store, "k3y", true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000});
  static const struct {
    const char* method;
    const char* path;
    const char* route;  // "404", "405" when none
  } kCases[] = {
      {"POST", "/api/v1/mcp/tools/call", "rest.remember"},
      {"GET", "/api/v1/mcp/tools/call", "405"},
      {"GET", "/api/v1/mcp/memories", "rest.list"},
      {"HEAD", "/api/v1/mcp/memories", "rest.list"},
      {"GET", "/api/v1/mcp/memories/12", "rest.memory"},
      {"PATCH", "/api/v1/mcp/memories/12", "rest.change"},
      {"DELETE", "/api/v1/mcp/memories/12", "rest.forget"},
      {"PUT", "/api/v1/mcp/memories/12", "405"},
      {"GET", "/api/v1/mcp/memories/12/more", "404"},
      {"GET", "/api/v1/mcp/stats", "rest.stats"},
      {"GET", "/api/v1/mcp/stats/headings", "rest.headings"},
      {"GET", "/api/v1/mcp/export", "rest.export"},
      {"POST", "/api/v1/mcp/import", "rest.import"},
      {"GET", "/api/v1/mcp", "404"},
      {"POST", "/mcp", "mcp.post"},
      {"GET", "/mcp", "mcp.stream"},
      {"DELETE", "/mcp", "mcp.end"},
      {"PUT", "/mcp", "405"},
      {"POST", "/mcp/x", "404"},
      {"GET", "/", "page.index"},
      {"POST", "/", "405"},
      {"GET", "/page/app.js", "page.file"},
      {"GET", "/page/index.html", "page.file"},
      {"GET", "/page/nothing.js", "404"},
      {"GET", "/page/session", "page.session"},
      {"POST", "/page/session", "page.sign-in"},
      {"DELETE", "/page/session", "page.sign-out"},
      {"GET", "/page/api/memories", "page.list"},
      {"POST", "/page/api/tools/call", "page.remember"},
      {"PATCH", "/page/api/memories/3", "page.change"},
      {"POST", "/page/api/import", "page.import"},
      {"GET", "/page/api/stats/headings", "page.headings"},
      {"GET", "/pages", "404"},
      {"GET", "/index.html", "404"},
      {"GET", "/page", "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch match = routes.table().match(c.method, c.path);
    const std::string reached = match.route != nullptr ? match.route->name : match.family != nullptr ? "405" : "404";
    EXPECT_EQ(reached, c.route);
  }
}

TEST_F(ServiceRoutesTest, AnotherBasePathMovesTheRestRoutesOnly) {
  const ServiceRoutes routes({&store, "k3y", true, "", {"127.0.0.1", {}}, 2000});
  EXPECT_EQ(routes.table().match("POST", "/tools/call").route->name, "rest.remember");
  EXPECT_EQ(routes.table().match("POST", "/api/v1/mcp/tools/call").family, nullptr);
  EXPECT_EQ(routes.table().match("GET", "/").route->name, "page.index");
  // A base path of the page's own folder: REST takes what it names, the page keeps the rest.
  const ServiceRoutes claimed({&store, "k3y", true, "/page", {"127.0.0.1", {}}, 2000});
  EXPECT_EQ(claimed.table().match("GET", "/page/stats").route->name, "rest.stats");
  EXPECT_EQ(claimed.table().match("GET", "/page/session").route->name, "page.session");
  EXPECT_EQ(claimed.table().match("GET", "/page/api/stats").route->name, "page.stats");
}

// The methods and path of each row of README's route list, as the table names them: "{id}" is
// the folder of a memory's routes.
std::set<std::string> readmeRoutes(std::string& pageApiRow) {
  std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/README.md");
  std::set<std::string> rows;
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- routes:begin -->") inList = true;
    if (line == "<!-- routes:end -->") break;
    if (!inList || !line.starts_with("| ")) continue;
    const std::size_t second = line.find(" | ", 2);
    if (second == std::string::npos) continue;
    const std::size_t third = line.find(" | ", second + 3);
    const std::string methods = line.substr(2, second - 2);
    const std::string paths = line.substr(second + 3, third - second - 3);
    if (paths.find("/page/api/") != std::string::npos) {
      pageApiRow = methods;
      continue;
    }
    for (std::size_t p = paths.find('`'); p != std::string::npos; p = paths.find('`', paths.find('`', p + 1) + 1)) {
      std::string path = paths.substr(p + 1, paths.find('`', p + 1) - p - 1);
      if (path.ends_with("{id}")) path.resize(path.size() - 4);
      for (std::size_t m = methods.find('`'); m != std::string::npos;
           m = methods.find('`', methods.find('`', m + 1) + 1)) {
        rows.insert(methods.substr(m + 1, methods.find('`', m + 1) - m - 1) + " " + path);
      }
    }
  }
  return rows;
}

TEST_F(ServiceRoutesTest, ReadmeListsEveryRouteOfTheTable) {
  const ServiceRoutes routes({&store, "k3y", true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000});
  std::set<std::string> table;
  std::set<std::string> rest;
  std::set<std::string> behindThePage;
  for (const Route& route : routes.table().routes()) {
    for (const auto& method : route.methods) {
      std::string path = route.name == "page.file" ? "/page/{file}" : route.path;
      if (path.starts_with("/page/api/")) {
        behindThePage.insert(method + " " + path.substr(std::string("/page/api").size()));
        continue;
      }
      table.insert(method + " " + path);
      if (path.starts_with("/api/v1/mcp/")) rest.insert(method + " " + path.substr(std::string("/api/v1/mcp").size()));
    }
  }
  std::string pageApiRow;
  EXPECT_EQ(readmeRoutes(pageApiRow), table);
  EXPECT_EQ(pageApiRow, "each REST method") << "README says what is behind the page";
  EXPECT_EQ(behindThePage, rest) << "the page serves every REST route behind its session";
}

TEST(ServiceHelp, ListsEveryRouteAndToolOfTheTables) {
  const std::string help = serviceUsage();
  const ServiceRoutes routes({nullptr, "", false, "{base}", {}, 0});
  for (const Route& route : routes.table().routes()) {
    if (route.family->name == "page") continue;
    const std::string path = route.path.ends_with("/") ? route.path + "ID" : route.path;
    EXPECT_NE(help.find(" " + path + " "), std::string::npos) << path;
  }
  for (const McpToolEntry& tool : mcpTools()) EXPECT_NE(help.find(std::string(tool.name)), std::string::npos);
}

}  // namespace
}  // namespace service
