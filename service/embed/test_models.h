// The models the embedding tests read: fetched from the hub into the user's model cache as the
// service would (once; later runs read the cache), and the reference values that
// tools/make_embedding_fixture.py wrote with the models' own framework.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "service/embed/hub.h"

namespace service::embed {

inline constexpr const char* kSmallModel = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* kMultilingualModel = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

inline const nlohmann::json& reference() {
  static const nlohmann::json doc = [] {
    std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/service/embed/testdata/reference.json");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

// True when the larger models (the multilingual one, 470 MB, and the reranker) are to be read
// too: TOLV_EMBED_LARGE=1. CI reads the small model only.
inline bool largeModelsWanted() {
  const char* v = std::getenv("TOLV_EMBED_LARGE");
  return v != nullptr && std::string(v) == "1";
}

// The folder of `name` with `files`, fetched when missing; the test skips, saying why, when the
// hub cannot be reached.
#define TOLV_FETCH_OR_SKIP(name, files, folder)                                                   \
  do {                                                                                            \
    HubSettings settings_;                                                                        \
    settings_.progress = [](const std::string&) {};                                               \
    if (const std::string error_ = fetchModel((name), (files), settings_, (folder)); !error_.empty()) { \
      GTEST_SKIP() << "model hub not reachable: " << error_;                                      \
    }                                                                                             \
  } while (false)

}  // namespace service::embed
