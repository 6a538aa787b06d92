// Command-line parsing for tolv-memory-service.
#include "service/service_options.h"

#include <charconv>

#include "service/handlers.h"
#include "service/remember_request.h"

namespace service {

namespace {

bool parseNumber(const std::string& text, int low, int high, int& out) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return false;
  out = value;
  return true;
}

std::string checkBasePath(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  if (!path.empty() && path.front() != '/') return "--base-path must start with \"/\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#' || c == '%') {
      return "--base-path may hold only printable ASCII without blanks, \"?\", \"#\" or \"%\"";
    }
  }
  return {};
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    address.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (address.host.empty() || !parseNumber(portText, 0, 65535, address.port)) return std::nullopt;
  return address;
}

std::string formatListenAddress(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

OptionsResult parseServiceOptions(const std::vector<std::string>& args) {
  OptionsResult result;
  ServiceOptions& o = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name.rfind("--", 0) != 0) {
      result.error = "unexpected argument \"" + name + "\"";
      return result;
    }
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto takeValue = [&]() -> bool {
      if (value) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (name == "--help" || name == "--list") {
      if (value) {
        result.error = name + " takes no value";
        return result;
      }
      (name == "--help" ? o.help : o.list) = true;
      continue;
    }
    if (name != "--listen" && name != "--db" && name != "--base-path" && name != "--key-file" && name != "--project" &&
        name != "--type" && name != "--limit") {
      result.error = "unknown option " + name;
      return result;
    }
    if (!takeValue()) {
      result.error = name + " needs a value";
      return result;
    }
    if (name == "--listen") {
      const auto address = parseListenAddress(*value);
      if (!address) {
        result.error = "--listen wants HOST:PORT (port 0 to 65535), got \"" + *value + "\"";
        return result;
      }
      o.listen = *address;
    } else if (name == "--db") {
      if (value->empty()) {
        result.error = "--db needs a path";
        return result;
      }
      o.db = *value;
    } else if (name == "--base-path") {
      o.basePath = *value;
      if (result.error = checkBasePath(o.basePath); !result.error.empty()) return result;
    } else if (name == "--key-file") {
      if (value->empty()) {
        result.error = "--key-file needs a path";
        return result;
      }
      o.keyFile = *value;
    } else if (name == "--project") {
      o.listProject = *value;
    } else if (name == "--type") {
      if (!isMemoryType(*value)) {
        result.error = "--type must be one of architecture, convention, decision, bug, plan, research, observation";
        return result;
      }
      o.listType = *value;
    } else if (!parseNumber(*value, 1, kMaxListLimit, o.listLimit)) {
      result.error = "--limit must be a whole number from 1 to " + std::to_string(kMaxListLimit);
      return result;
    }
  }
  if (!o.list && (o.listProject || o.listType || o.listLimit != ServiceOptions{}.listLimit)) {
    result.error = "--project, --type and --limit go with --list";
  }
  return result;
}

std::string serviceUsage() {
  return "Usage: tolv-memory-service [--listen HOST:PORT] [--db PATH] [--base-path PATH] [--key-file FILE]\n"
         "       tolv-memory-service --list [--db PATH] [--project NAME] [--type TYPE] [--limit N]\n"
         "\n"
         "A local memory service for tolv-seed. It stores each remember call in SQLite and lists\n"
         "what it stored.\n"
         "\n"
         "  POST {base}/tools/call   store one memory (tool \"tolv_remember\"); answers {\"success\":true,\"id\":N}\n"
         "  GET  {base}/memories     list stored memories as JSON, newest first;\n"
         "                           query parameters project, type, limit (1 to 1000, default 100)\n"
         "Both need the header \"Authorization: Bearer KEY\".\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 picks a free\n"
         "                      port). The first line on standard output is \"listening on HOST:PORT\".\n"
         "  --db PATH           SQLite database file, created when missing (default tolv-memory.db;\n"
         "                      :memory: keeps nothing)\n"
         "  --base-path PATH    path before /tools/call and /memories (default /api/v1/mcp)\n"
         "  --key-file FILE     read the API key from FILE (readable by its owner only) instead of\n"
         "                      the environment variable TOLV_MEMORY_SERVICE_KEY\n"
         "  --list              print the stored memories of --db as a table and exit (no key needed)\n"
         "  --project NAME      with --list: only memories of this project\n"
         "  --type TYPE         with --list: only memories of this type\n"
         "  --limit N           with --list: at most N memories, the newest (default 1000)\n"
         "  --help              print this help and exit\n"
         "\n"
         "One line per request goes to standard error (time, method, path, status). SIGINT or\n"
         "SIGTERM stops the service after the requests in progress.\n";
}

}  // namespace service
