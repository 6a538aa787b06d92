#include "cmd/tolv/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>


namespace tolv {

namespace {

std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A folder from an XDG variable when it names an absolute path, else HOME/fallback.
std::string xdgFolder(const Environment& env, const char* variable, const std::string& home, const char* fallback) {
  const char* value = env(variable);
  if (value != nullptr && value[0] == '/') return value;
  return home + "/" + fallback;
}

// The settings file's lines "name = value".
std::map<std::string, std::string> readSettingsFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
  }
  return values;
}

// Reads the key file: a regular file its group and others cannot read; one trailing line end
// is dropped. The error names the file, never what it holds.
std::string readKeyFile(const std::string& path, std::string& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "cannot read the key file " + path;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "the key file " + path + " is not a regular file";
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return "the key file " + path + " can be read by others: chmod 600 it";
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
    return "the key file " + path + " must hold the key on one line";
  }
  key = std::move(text);
  return {};
}

template <typename Number>
std::string readNumber(const std::string& name, const std::string& text, Number& out, Number low, Number high) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return "the setting " + name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
  }
  out = value;
  return {};
}

// The REST base and origin of a service address: an address without a path takes the
// service's default base path.
std::string readUrl(const std::string& url, Config& config) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || (url.compare(0, scheme, "http") != 0 && url.compare(0, scheme, "https") != 0)) {
    return "the service's address must start with http:// or https://";
  }
  const std::size_t path = url.find('/', scheme + 3);
  config.origin = url.substr(0, path);
  std::string rest = path == std::string::npos ? "" : url.substr(path);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  config.base = config.origin + (rest.empty() ? "/api/v1/mcp" : rest);
  return {};
}

}  // namespace

bool makeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

Environment processEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::string defaultDatabaseFile(const Environment& env) {
  // The same file as the service's own default (service/app/options.h: defaultDatabasePath).
  constexpr const char* kFile = "/tolv-memory-service/memories.db";
  const char* data = env("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + kFile;
  const char* home = env("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share" + kFile;
  return "tolv-memory.db";
}

std::string Config::target() const {
  if (base.empty()) return db;
  // No user or password of the address.
  const std::size_t scheme = base.find("://");
  const std::size_t at = base.find('@', scheme + 3);
  const std::size_t slash = base.find('/', scheme + 3);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    return base.substr(0, scheme + 3) + base.substr(at + 1);
  }
  return base;
}

ConfigResult loadConfig(const Environment& env, const std::vector<std::pair<std::string, std::string>>& flags) {
  ConfigResult result;
  Config& c = result.config;
  const char* home = env("HOME");
  c.home = home != nullptr ? home : "";
  c.codeRoot = c.home + "/Code";
  c.stateDir = xdgFolder(env, "XDG_STATE_HOME", c.home, ".local/state") + "/tolv";
  std::map<std::string, std::string> values =
      readSettingsFile(xdgFolder(env, "XDG_CONFIG_HOME", c.home, ".config") + "/tolv/config");
  static const struct {
    const char* variable;
    const char* name;
  } kVariables[] = {
      {"CLAUDE_PLUGIN_OPTION_SERVICE_URL", "url"}, {"CLAUDE_PLUGIN_OPTION_KEY_FILE", "key_file"},
      {"TOLV_URL", "url"},
      {"TOLV_KEY_FILE", "key_file"},
      {"TOLV_DB", "db"},
      {"TOLV_SERVER", "server"},
      {"TOLV_BRIEF_CHARS", "brief_chars"},
      {"TOLV_RECALL_COUNT", "recall_count"},
      {"TOLV_RECALL_CHARS", "recall_chars"},
      {"TOLV_MIN_SCORE", "min_score"},
      {"TOLV_HOOK_DEADLINE_MS", "deadline_ms"},
      {"TOLV_SCOPE", "scope"},
  };
  for (const auto& v : kVariables) {
    const char* value = env(v.variable);
    if (value != nullptr && value[0] != '\0') values[v.name] = value;
  }
  for (const auto& [name, value] : flags) values[name] = value;

  std::string& error = result.error;
  for (const auto& [name, value] : values) {
    if (name == "url") {
      if (!value.empty()) error = readUrl(value, c);
    } else if (name == "key_file") {
      if (!value.empty()) error = readKeyFile(value, c.key);
    } else if (name == "db") {
      c.db = value;
    } else if (name == "server") {
      c.server = value;
    } else if (name == "brief_chars") {
      error = readNumber<std::size_t>(name, value, c.briefChars, 0, 100000);
    } else if (name == "recall_count") {
      error = readNumber<int>(name, value, c.recallCount, 0, 20);
    } else if (name == "recall_chars") {
      error = readNumber<std::size_t>(name, value, c.recallChars, 0, 100000);
    } else if (name == "min_score") {
      error = readNumber<double>(name, value, c.minScore, 0.0, 1.0);
    } else if (name == "deadline_ms") {
      error = readNumber<int>(name, value, c.deadlineMs, 50, 60000);
    } else if (name == "scope") {
      if (value != "default" && value != "private" && value != "shared") {
        error = "scope must be default, private or shared";
      }
      c.scope = value;
    } else {
      error = "unknown setting " + name;
    }
    if (!error.empty()) return result;
  }
  if (c.key.empty()) {
    const char* key = env("TOLV_KEY");
    if (key != nullptr) c.key = key;
  }
  if (c.db.empty()) c.db = defaultDatabaseFile(env);
  return result;
}

}  // namespace tolv
