// `tolv mcp`: the memory service over MCP on standard input and output, for the plugin's MCP
// server entry. With no address configured it is the service itself on the per-user database
// file (`tolv-memory-service --stdio`, found beside tolv or on the PATH); with one, each line
// is handed to the service's Streamable HTTP endpoint with the configured key, and each answer
// written back as a line, so that the key stays in its file and out of Claude Code's settings.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http_client.h"
#include "cmd/tolv/config.h"

namespace {

std::string besideThisProgram(const std::string& name) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

const std::string* headerOf(const client::HttpResponse& response, const std::string& name) {
  for (const auto& h : response.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &h.value;
  }
  return nullptr;
}

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The JSON-RPC messages of an answer: its body, or each event's data of a stream.
void writeAnswer(const client::HttpResponse& response) {
  const std::string* type = headerOf(response, "Content-Type");
  if (type == nullptr || type->find("text/event-stream") == std::string::npos) {
    if (!response.body.empty()) writeLine(response.body);
    return;
  }
  std::string data;
  std::size_t start = 0;
  const std::string& body = response.body;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("data:")) {
      data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
    } else if (line.empty() && !data.empty()) {
      writeLine(data);
      data.clear();
    }
    start = end + 1;
  }
  if (!data.empty()) writeLine(data);
}

}  // namespace

int runMcp(const tolv::Config& config) {
  if (config.base.empty()) {
    // The database's folder, made as tolv's own direct calls make it.
    if (const std::size_t slash = config.db.rfind('/'); slash != std::string::npos && slash > 0) {
      tolv::makeFolders(config.db.substr(0, slash));
    }
    std::string service = besideThisProgram("tolv-memory-service");
    if (service.empty()) service = "tolv-memory-service";
    std::vector<std::string> args = {service, "--stdio", "--db", config.db};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "tolv: cannot start %s for MCP over standard input and output\n", service.c_str());
    return 1;
  }
  client::HttpClient http(client::HttpClientSettings{std::chrono::milliseconds(120000), {}, "tolv/" TOLV_VERSION});
  std::string session;
  std::string pending;
  char buffer[65536];
  for (;;) {
    const std::size_t feed = pending.find('\n');
    if (feed == std::string::npos) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, feed);
    pending.erase(0, feed + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<client::HttpHeader> headers = {{"Content-Type", "application/json"},
                                               {"Accept", "application/json, text/event-stream"}};
    if (!config.key.empty()) headers.push_back({"Authorization", "Bearer " + config.key});
    if (!session.empty()) headers.push_back({"Mcp-Session-Id", session});
    client::HttpResponse response;
    std::string error;
    bool badUrl = false;
    if (!http.post(config.origin + "/mcp", headers, line, &response, &error, &badUrl)) {
      std::fprintf(stderr, "tolv: cannot reach the memory service at %s: %s\n", config.origin.c_str(),
                   error.c_str());
      // A request still gets its answer: an error the client can show.
      const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_object() && request.contains("id")) {
        writeLine(nlohmann::json{{"jsonrpc", "2.0"},
                                 {"id", request["id"]},
                                 {"error", {{"code", -32603}, {"message", "the memory service cannot be reached"}}}}
                      .dump());
      }
      continue;
    }
    if (const std::string* id = headerOf(response, "Mcp-Session-Id")) session = *id;
    writeAnswer(response);
  }
  return 0;
}
