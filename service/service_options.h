// The command line of tolv-memory-service.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service {

/// The listening address, split.
struct ListenAddress {
  std::string host;  // without brackets, e.g. "127.0.0.1" or "::1"
  int port = 0;      // 0 picks a free port
};

/// Everything the command line sets.
struct ServiceOptions {
  ListenAddress listen{"127.0.0.1", 8787};
  std::string db = "tolv-memory.db";
  std::string basePath = "/api/v1/mcp";  // "" or "/…" without a trailing "/"
  std::string keyFile;                   // empty: the key comes from the environment
  bool help = false;
  bool list = false;  // print the stored memories as a table and exit
  std::optional<std::string> listProject;
  std::optional<std::string> listType;
  int listLimit = 1000;
};

struct OptionsResult {
  ServiceOptions options;
  std::string error;  // empty when the command line is valid
};

/// Parses the arguments after the program name. Options are written --name VALUE or
/// --name=VALUE.
OptionsResult parseServiceOptions(const std::vector<std::string>& args);

/// Parses "HOST:PORT" or "[IPV6]:PORT"; returns nothing when it is not such an address.
std::optional<ListenAddress> parseListenAddress(const std::string& text);

/// The address as it is printed: "HOST:PORT", with brackets around an IPv6 host.
std::string formatListenAddress(const std::string& host, int port);

/// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

/// The --help listing.
std::string serviceUsage();

}  // namespace service
