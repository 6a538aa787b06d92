// The cost of embedding on one core: a sentence model read from its folder (as the service reads
// it), the texts of the recall benchmark's generator (bench/texts.h, 250 to 1,200 bytes each) as
// memories, and questions of one to eight words; milliseconds each, tokens a second, and the
// resident memory after the model is read and after the texts are embedded.
//
//   bench/embed_bench.sh [MODEL_FOLDER ...]   (default: the models in the user's model cache)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/texts.h"
#include "service/embed/model.h"

namespace {

double residentMb() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  service::embed::useOneBlasThread();
  for (int a = 1; a < argc; ++a) {
    const std::string folder = argv[a];
    const double before = residentMb();
    service::embed::SentenceModel model;
    const auto started = std::chrono::steady_clock::now();
    if (auto error = service::embed::openSentenceModel(folder, folder, model); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bench::Random random(7);
    std::vector<std::string> memories;
    for (int i = 0; i < 200; ++i) memories.push_back(bench::varied(random));
    std::size_t tokens = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : memories) {
      tokens += model.tokenizer().encode(m, model.maxTokens()).size();
      model.embedPassage(m);
    }
    const double memorySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> queryMs;
    const char* questions[] = {"deploy",
                               "webhook retries",
                               "how do I run the tests",
                               "where is the database password kept",
                               "数据库连接池的大小",
                               "wie starte ich den Dienst neu",
                               "which port does the dev server use for the frontend",
                               "pool_wal_412 checkpoint"};
    for (int round = 0; round < 25; ++round) {
      for (const char* q : questions) {
        const auto q0 = std::chrono::steady_clock::now();
        model.embedQuery(q);
        queryMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - q0).count());
      }
    }
    std::sort(queryMs.begin(), queryMs.end());
    std::printf("| %s | %.0f MB | %.1f s | %.1f ms (%.0f tokens each, %.0f tokens/s) | %.2f ms | %.2f ms | %.0f MB |\n",
                folder.substr(folder.rfind('/') + 1).c_str(), static_cast<double>(model.layerBytes()) / 1e6, loadSeconds,
                1000.0 * memorySeconds / static_cast<double>(memories.size()),
                static_cast<double>(tokens) / static_cast<double>(memories.size()),
                static_cast<double>(tokens) / memorySeconds, queryMs[queryMs.size() / 2],
                queryMs[queryMs.size() * 99 / 100], residentMb() - before);
  }
  return 0;
}
