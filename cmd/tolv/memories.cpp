#include "cmd/tolv/memories.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/http_client.h"

namespace tolv {

namespace {

using nlohmann::json;
using service::StoreCode;

Failure storeFailure(const service::StoreError& error) {
  Failure f;
  f.message = error.message;
  f.status = error.code == StoreCode::conflict ? 409 : error.code == StoreCode::badInput ? 400 : 0;
  return f;
}

class DirectMemories final : public Memories {
 public:
  explicit DirectMemories(std::string path) : path_(std::move(path)) {}

  std::string open(Access access, int busyMs) {
    service::StoreSettings settings;
    settings.busyTimeoutMs = busyMs;
    settings.readConnections = 2;
    struct stat st {};
    if (access == Access::read && ::stat(path_.c_str(), &st) != 0) {
      return "no memories yet: " + path_ + " does not exist";
    }
    if (access == Access::write) {
      // The folder of the service's own default file, made as the service would.
      const std::size_t slash = path_.rfind('/');
      if (slash != std::string::npos && slash > 0) makeFolders(path_.substr(0, slash));
    }
    return service::openStore(store_, path_,
                              access == Access::read ? service::OpenMode::readOnly : service::OpenMode::readWrite,
                              settings);
  }

  Failure recall(const service::SearchFilter& filter, std::vector<Hit>& out) override {
    const service::SearchResult found = service::searchMemories(store_, filter);
    if (!found.error.empty()) return storeFailure(found.error);
    for (const auto& hit : found.hits) out.push_back({hit.row, hit.snippet, hit.score});
    return {};
  }
  Failure list(const service::ListFilter& filter, std::vector<service::StoredMemory>& out) override {
    service::ListResult listed = service::listMemories(store_, filter);
    if (!listed.error.empty()) return storeFailure(listed.error);
    out = std::move(listed.memories);
    return {};
  }
  Failure get(std::int64_t id, service::StoredMemory& out) override {
    const service::GetResult got = service::getMemory(store_, id);
    if (!got.error.empty()) return storeFailure(got.error);
    out = *got.memory;
    return {};
  }
  Failure remember(const service::Memory& memory, std::int64_t& id, bool& duplicate) override {
    const service::InsertResult r = service::rememberMemory(store_, memory);
    if (!r.error.empty()) return storeFailure(r.error);
    id = r.id;
    duplicate = r.duplicate;
    return {};
  }
  Failure forget(std::int64_t id) override {
    const service::ForgetResult r = service::forgetMemory(store_, id);
    return r.error.empty() ? Failure{} : storeFailure(r.error);
  }
  Failure mirror(const std::vector<service::MirrorFile>& files, service::MirrorResult& out) override {
    out = service::mirrorFiles(store_, files);
    if (out.error.empty()) return {};
    Failure f = storeFailure(out.error);
    f.current = out.currentDigest;
    return f;
  }

 private:
  std::string path_;
  service::Store store_;
};

// A query parameter's value, percent-encoded.
std::string encoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

service::StoredMemory memoryOf(const json& item) {
  service::StoredMemory row;
  row.id = item.value("id", std::int64_t{0});
  row.memory.server = item.value("server", "");
  row.memory.type = item.value("type", "");
  row.memory.content = item.value("content", "");
  if (const auto tags = item.find("tags"); tags != item.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string()) row.memory.tags.push_back(tag.get<std::string>());
    }
  }
  if (const auto project = item.find("project"); project != item.end() && project->is_string()) {
    row.memory.project = project->get<std::string>();
  }
  row.memory.confidence = item.value("confidence", 0.0);
  row.memory.author = item.value("author", "");
  row.storedAt = item.value("stored_at", "");
  row.updatedAt = item.value("updated_at", row.storedAt);
  if (const auto retired = item.find("retired_at"); retired != item.end() && retired->is_string()) {
    row.retiredAt = retired->get<std::string>();
  }
  return row;
}

class HttpMemories final : public Memories {
 public:
  HttpMemories(const Config& config, std::chrono::milliseconds limit)
      : config_(config), http_(client::HttpClientSettings{limit, {}, "tolv/" TOLV_VERSION}) {}

  Failure recall(const service::SearchFilter& filter, std::vector<Hit>& out) override {
    std::string query = "?q=" + encoded(filter.query) + "&limit=" + std::to_string(filter.limit);
    if (filter.project) query += "&project=" + encoded(*filter.project);
    if (filter.type) query += "&type=" + encoded(*filter.type);
    for (const auto& tag : filter.tags) query += "&tag=" + encoded(tag);
    if (filter.since) query += "&since=" + encoded(*filter.since);
    if (filter.until) query += "&until=" + encoded(*filter.until);
    if (filter.minScore > 0) query += "&min_score=" + std::to_string(filter.minScore);
    json answer;
    if (Failure f = call("GET", "/memories" + query, "", answer); !f.empty()) return f;
    for (const auto& item : answer.value("memories", json::array())) {
      out.push_back({memoryOf(item), item.value("snippet", ""), item.value("score", 0.0)});
    }
    return {};
  }

  Failure list(const service::ListFilter& filter, std::vector<service::StoredMemory>& out) override {
    std::string query = "?limit=" + std::to_string(filter.limit);
    if (filter.project) query += "&project=" + encoded(*filter.project);
    if (filter.type) query += "&type=" + encoded(*filter.type);
    for (const auto& tag : filter.tags) query += "&tag=" + encoded(tag);
    if (filter.since) query += "&since=" + encoded(*filter.since);
    if (filter.until) query += "&until=" + encoded(*filter.until);
    if (filter.contentBytesEach > 0) query += "&chars=" + std::to_string(filter.contentBytesEach);
    if (filter.retired != service::RetiredMemories::hidden) query += "&include=retired";
    json answer;
    if (Failure f = call("GET", "/memories" + query, "", answer); !f.empty()) return f;
    for (const auto& item : answer.value("memories", json::array())) {
      service::StoredMemory row = memoryOf(item);
      if (filter.retired == service::RetiredMemories::only && !row.retiredAt) continue;
      out.push_back(std::move(row));
    }
    return {};
  }

  Failure get(std::int64_t id, service::StoredMemory& out) override {
    json answer;
    if (Failure f = call("GET", "/memories/" + std::to_string(id), "", answer); !f.empty()) return f;
    out = memoryOf(answer.value("memory", json::object()));
    return {};
  }

  Failure remember(const service::Memory& memory, std::int64_t& id, bool& duplicate) override {
    json arguments = {{"content", memory.content},
                      {"type", memory.type},
                      {"tags", memory.tags},
                      {"confidence", memory.confidence}};
    if (memory.project) arguments["project"] = *memory.project;
    arguments["scope"] = config_.scope;
    const json body = {{"server", memory.server}, {"tool", "tolv_remember"}, {"arguments", arguments}};
    json answer;
    if (Failure f = call("POST", "/tools/call", body.dump(), answer); !f.empty()) return f;
    id = answer.value("id", std::int64_t{0});
    duplicate = answer.value("duplicate", false);
    return {};
  }

  Failure forget(std::int64_t id) override {
    json answer;
    return call("DELETE", "/memories/" + std::to_string(id), "", answer);
  }

  Failure mirror(const std::vector<service::MirrorFile>& files, service::MirrorResult& out) override {
    json list = json::array();
    for (const auto& f : files) {
      json sections = json::array();
      for (const auto& s : f.sections) {
        sections.push_back({{"heading", s.heading},
                            {"content", s.content},
                            {"type", s.type},
                            {"types", s.types},
                            {"tags", s.tags},
                            {"confidence", s.confidence}});
      }
      json item = {{"server", f.server}, {"kind", f.kind},  {"project", f.project},
                   {"path", f.path},     {"tags", f.tags},  {"sections", std::move(sections)}};
      if (f.base) item["base"] = *f.base;
      list.push_back(std::move(item));
    }
    json answer;
    Failure failure = call("POST", "/mirror", json{{"files", list}, {"scope", config_.scope}}.dump(), answer);
    out = {};
    if (!failure.empty()) {
      failure.current = answer.value("current", "");
      out.error = {failure.status == 409 ? StoreCode::conflict : StoreCode::failed, failure.message};
      out.conflictFile = answer.value("file", std::size_t{1}) - 1;
      out.currentDigest = failure.current;
      return failure;
    }
    for (const auto& item : answer.value("files", json::array())) {
      service::MirrorFileResult r;
      r.digest = item.value("digest", "");
      r.unchanged = item.value("unchanged", false);
      const auto ids = [&](const char* name) { return item.value(name, std::vector<std::int64_t>{}); };
      r.ids = ids("ids");
      r.added = ids("added");
      r.updated = ids("updated");
      r.adopted = ids("adopted");
      r.restored = ids("restored");
      r.retired = ids("retired");
      r.merged = ids("merged");
      out.files.push_back(std::move(r));
    }
    return {};
  }

 private:
  // One exchange with the service; `answer` is its JSON body (also on a failure, when it is JSON).
  Failure call(const std::string& method, const std::string& path, const std::string& body, json& answer) {
    std::vector<client::HttpHeader> headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    if (!config_.key.empty()) headers.push_back({"Authorization", "Bearer " + config_.key});
    client::HttpResponse response;
    std::string error;
    bool badUrl = false;
    if (!http_.send(method, config_.base + path, headers, body, &response, &error, &badUrl)) {
      return {"cannot reach the memory service at " + config_.target() + ": " + error, 0, {}};
    }
    answer = json::parse(response.body, nullptr, false);
    if (response.status == 200 && answer.is_object()) return {};
    std::string message = answer.is_object() ? answer.value("error", "") : "";
    if (message.empty()) message = "the memory service answered HTTP " + std::to_string(response.status);
    if (!answer.is_object()) answer = json::object();
    return {message, static_cast<int>(response.status), {}};
  }

  const Config& config_;
  client::HttpClient http_;
};

}  // namespace

std::unique_ptr<Memories> openMemories(const Config& config, Access access, Deadline deadline, std::string& error) {
  using namespace std::chrono;
  const auto left = std::max(milliseconds(50), duration_cast<milliseconds>(deadline - steady_clock::now()));
  if (!config.base.empty()) return std::make_unique<HttpMemories>(config, left);
  auto direct = std::make_unique<DirectMemories>(config.db);
  error = direct->open(access, static_cast<int>(std::min<long long>(left.count(), 5000)));
  if (!error.empty()) return nullptr;
  return direct;
}

}  // namespace tolv
