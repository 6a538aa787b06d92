// The service without recall by meaning: with no model named, with a model the hub cannot
// give (no network), with a folder that holds none. Each time it answers by words, as without
// the option, and says why in one line at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

constexpr const char* kBinary = TOLV_MEMORY_SERVICE_BINARY;
constexpr const char* kKey = "k3y-meaning-test-7d1c-4e8a2b6f9c0d3e5a1b7f";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServiceWithoutAModel, AnswersByWordsAndSaysWhyInOneLine) {
  const testsupport::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* line;
  } kCases[] = {
      {"no model named", {}, {}, "recall by words only: no embedding model named"},
      // The hub is a port nobody listens on, and the cache is empty: no network, no model.
      {"no network",
       {"--embedding-model", "sentence-transformers/all-MiniLM-L6-v2"},
       {"HF_ENDPOINT=http://127.0.0.1:1", "XDG_CACHE_HOME=" + dir.path() + "/cache"},
       "recall by words only: cannot fetch the embedding model sentence-transformers/all-MiniLM-L6-v2: cannot reach "
       "http://127.0.0.1:1/"},
      {"the environment names it", {}, {"TOLV_MEMORY_SERVICE_EMBEDDING_MODEL=default", "HF_ENDPOINT=http://127.0.0.1:1",
        "XDG_CACHE_HOME=" + dir.path() + "/cache"},
       "recall by words only: cannot fetch the embedding model sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
      {"a folder without a model", {"--embedding-model-dir", dir.path() + "/none"}, {},
       "recall by words only: cannot read the embedding model"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::RunOptions options;
    options.env = c.env;
    options.env.push_back(std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey);
    options.env.push_back("HOME=" + dir.path());
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", ":memory:"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Child service(kBinary, args, options);
    const int port = testsupport::listeningPort(service.readLine());
    ASSERT_GT(port, 0);
    const std::string auth = std::string("Authorization: Bearer ") + kKey;
    const std::string body = nlohmann::json{{"server", "dunmere-agent"},
                                            {"tool", "tolv_remember"},
                                            {"arguments",
                                             {{"content", "Deploy steps\n\nBuild the image, then push it."},
                                              {"type", "observation"},
                                              {"tags", nlohmann::json::array()},
                                              {"confidence", 0.8}}}}
                                 .dump();
    const auto stored =
        testsupport::exchange(port, "POST", "/api/v1/mcp/tools/call", {auth, "Content-Type: application/json"}, body);
    EXPECT_EQ(stored.status, 200) << stored.body;
    const auto found = testsupport::exchange(port, "GET", "/api/v1/mcp/memories?q=deploy", {auth});
    ASSERT_EQ(found.status, 200);
    const auto answer = nlohmann::json::parse(found.body);
    ASSERT_EQ(answer["count"], 1) << found.body;
    EXPECT_EQ(answer["memories"][0]["found_by"], "words");
    EXPECT_FALSE(nlohmann::json::parse(testsupport::exchange(port, "GET", "/api/v1/mcp/stats", {auth}).body)
                     .contains("meaning"));
    EXPECT_EQ(service.stop(SIGTERM), 0);
    const std::string err = service.errors();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(count(err, "tolv-memory-service: recall by"), 1U) << err;
  }
}

}  // namespace
}  // namespace service
