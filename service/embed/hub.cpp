// Fetching a model's files (hub.h) with libcurl.
#include "service/embed/hub.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace service::embed {

// Brings a model's files into a cache folder, downloading those not there yet. fetchModel checks
// the name, works out the folder and the endpoint, and walks a file list such as these; a file
// marked false may be absent. Each file to download goes to fetchFile, where curl hands the body
// to writeBody and the byte counts to onProgress, both reaching the same Download through their
// context pointer. The body goes to a ".part" file that takes its final name only after a complete
// answer of 200, so a file's presence under that name is what later calls rely on.
const std::vector<ModelFile> kSentenceModelFiles = {
    {"config.json", true},          {"tokenizer.json", true},         {"model.safetensors", true},
    {"modules.json", false},        {"sentence_bert_config.json", false}, {"1_Pooling/config.json", false},
};
const std::vector<ModelFile> kRerankerFiles = {
    {"config.json", true},
    {"tokenizer.json", true},
    {"model.safetensors", true},
};

namespace {

// A variable set to an empty string counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

struct Download {
  std::FILE* out = nullptr;
  std::string label;
  std::function<void(const std::string&)> progress;
  std::function<bool()> cancelled;
  std::chrono::steady_clock::time_point lastShown{};
};

// fwrite returns whole items, so the product is bytes. curl takes a count other than the one it
// handed over as a write error and ends the transfer, which is how a full disk stops a download.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* download = static_cast<Download*>(context);
  return std::fwrite(data, size, count, download->out) * size;
}

int onProgress(void* context, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* download = static_cast<Download*>(context);
  // Asked before the throttle below, so a cancellation is noticed on every call and not only when
  // a line is due. A nonzero return makes curl_easy_perform fail.
  if (download->cancelled && download->cancelled()) return 1;
  const auto at = std::chrono::steady_clock::now();
  // The total is 0 while the size is unknown, and lines come at least half a second apart.
  if (total <= 0 || at - download->lastShown < std::chrono::milliseconds(500)) return 0;
  download->lastShown = at;
  char line[256];
  // Megabytes are decimal: 12500000 of 90000000 bytes shows as "12.5 of 90.0 MB". A long label is
  // cut to fit the buffer.
  std::snprintf(line, sizeof line, "%s: %.1f of %.1f MB", download->label.c_str(), static_cast<double>(now) / 1e6,
                static_cast<double>(total) / 1e6);
  download->progress(line);
  return 0;
}

// call_once makes threads that arrive together wait until the one initialisation is done.
void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fetches `url` into `path` (through path + ".part"). Returns the error; `missing` is set for
// an answer of 404 (or 403: the hub does not serve it here).
std::string fetchFile(const std::string& url, const std::string& path, const std::string& label,
                      const HubSettings& settings, const std::function<void(const std::string&)>& progress,
                      bool& missing) {
  missing = false;
  curlOnce();
  const std::string part = path + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return "cannot write " + part;
  Download download{out, label, progress, settings.cancelled, {}};
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
  // Under 1024 bytes a second for 60 seconds ends the transfer. No limit is set on the total time,
  // so a large file on a slow but steady link can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
  // curl's progress callback is off by default; without this, neither progress nor cancellation
  // would work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tolv-memory-service");
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Closing flushes the last buffered bytes and can fail by itself, so its result is kept and
  // checked before the rename. It also comes before each removal of the part file.
  const bool written = std::fclose(out) == 0;
  if (rc != CURLE_OK) {
    std::remove(part.c_str());
    return std::string("cannot reach ") + url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  // An HTTP error is no failure to curl here: the error page's body has gone into the part file,
  // which must be removed.
  if (status != 200) {
    std::remove(part.c_str());
    // 401 counts as missing too, so an optional file answered that way does not fail the fetch.
    missing = status == 404 || status == 403 || status == 401;
    return url + " answered " + std::to_string(status);
  }
  if (!written || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return "cannot write " + path;
  }
  return {};
}

}  // namespace

std::string modelCacheDir() {
  std::string base = envOr("XDG_CACHE_HOME", "");
  if (base.empty()) base = envOr("HOME", "/tmp") + "/.cache";
  return base + "/tolv-memory-service/models";
}

bool isModelName(const std::string& name) {
  const auto slash = name.find('/');
  // Exactly one slash with something on both sides: "a/b" passes, while "b", "/b", "a/" and
  // "a/b/c" do not.
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size() || name.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  // The name becomes part of a path and of a URL, so ".." is refused although single dots are
  // allowed.
  if (name.find("..") != std::string::npos || name.size() > 200) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string fetchModel(const std::string& name, const std::vector<ModelFile>& files, const HubSettings& settings,
                       std::string& folder) {
  if (!isModelName(name)) return "not a model name (owner/name): " + name;
  const std::string cache = settings.cacheDir.empty() ? modelCacheDir() : settings.cacheDir;
  std::string flat = name;
  // Puts each model in one folder directly under the cache: "owner/name" becomes "owner--name".
  flat.replace(flat.find('/'), 1, "--");
  folder = cache + "/" + flat;
  std::string endpoint = settings.endpoint.empty() ? envOr("HF_ENDPOINT", "https://huggingface.co") : settings.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const auto progress = settings.progress ? settings.progress : [](const std::string& line) {
    // "\r" goes back to the start of the line and "\033[K" erases what a longer earlier line left
    // behind; an empty line ends the display with a newline.
    std::fprintf(stderr, line.empty() ? "\n" : "\r%s\033[K", line.c_str());
    std::fflush(stderr);
  };
  bool showed = false;
  std::error_code ec;
  for (const ModelFile& file : files) {
    const std::string path = folder + "/" + file.path;
    const std::string absent = path + ".absent";  // the hub has no such file: asked once
    if (std::filesystem::exists(path, ec) || (!file.required && std::filesystem::exists(absent, ec))) continue;
    // A file's path can have a folder of its own, as "1_Pooling/config.json" does, so the parent
    // is created for each file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return "cannot create " + std::filesystem::path(path).parent_path().string() + ": " + ec.message();
    if (settings.offline) {
      // No marker is written here, so a later call with the network still asks for the file.
      if (!file.required) continue;
      return name + " is not in the model cache (" + folder + ")";
    }
    const std::string url = endpoint + "/" + name + "/resolve/main/" + file.path;
    bool missing = false;
    showed = true;
    progress("fetching " + name + " " + file.path);
    const std::string error = fetchFile(url, path, "fetching " + name + " " + file.path, settings, progress, missing);
    if (error.empty()) continue;
    if (missing && !file.required) {
      // Only an answer that counts as missing leaves the marker. When the hub cannot be reached,
      // even an optional file fails the fetch, and the next call tries again.
      if (std::FILE* mark = std::fopen(absent.c_str(), "w")) std::fclose(mark);
      continue;
    }
    // Ends the line being rewritten before the error is returned.
    progress("");
    if (missing) return "the model hub has no " + name + " (" + error + ")";
    return error;
  }
  if (showed) progress("");
  return {};
}

}  // namespace service::embed
