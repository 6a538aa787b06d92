// A model's files from a model hub, kept in a cache folder: what a user's first use of a model
// fetches (HTTPS, from $HF_ENDPOINT when set, else https://huggingface.co), and every use after
// reads without the network.
//
//   std::string folder;
//   if (auto error = fetchModel("sentence-transformers/all-MiniLM-L6-v2", kSentenceModelFiles, {}, folder); …
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace service::embed {

/// One file of a model's folder, and whether the model can do without it.
struct ModelFile {
  const char* path;
  bool required;
};

/// The files of a sentence model and of a cross-encoder.
extern const std::vector<ModelFile> kSentenceModelFiles;
extern const std::vector<ModelFile> kRerankerFiles;

struct HubSettings {
  std::string endpoint;  // empty: $HF_ENDPOINT, else https://huggingface.co
  std::string cacheDir;  // empty: modelCacheDir()
  // Told of the download's progress (a line without its newline, or "" at the end); empty:
  // progress goes to standard error, on one line rewritten in place.
  std::function<void(const std::string&)> progress = nullptr;
  long connectTimeoutSeconds = 10;
  // Asked during a download: true stops it (the fetch then fails).
  std::function<bool()> cancelled = nullptr;
  // Only what the cache holds: a missing file fails the fetch without the network.
  bool offline = false;
};

/// The folder models are kept in: $XDG_CACHE_HOME/tolv-memory-service/models, else
/// ~/.cache/tolv-memory-service/models.
std::string modelCacheDir();

/// True for a name of the form owner/name (letters, digits, '.', '_', '-').
bool isModelName(const std::string& name);

/// Makes sure `files` of the model `name` are in the cache, fetching those missing, and names
/// the model's folder in `folder`. A file is written under a temporary name and renamed when
/// whole, so an interrupted fetch leaves nothing half-written to be read later. Returns the
/// error (the hub not reached, a model it does not serve), empty on success.
std::string fetchModel(const std::string& name, const std::vector<ModelFile>& files, const HubSettings& settings,
                       std::string& folder);

}  // namespace service::embed
