// Driver of bench/secrets_bench.sh: what scanning a memory for secrets (service/core/secrets.h)
// costs, beside a plain pass over the same bytes in the same run.
//
//   secrets_bench CORPUS_DIR [ROUNDS]
//
// The texts: 10,000 memories of bench/texts.h (the sizes the importer sends, no secrets); the
// Markdown files of CORPUS_DIR (the judged recall corpus) cut into sections at their headings, as
// the importer cuts them; the same 10,000 memories with every tenth given an .env block of four
// fake secrets (the masking path); and inputs made to be slow, 1 MiB each. The reference is what
// any scan must at least do: one memchr pass counting '=' and a Boyer-Moore-Horspool search
// counting "-----BEGIN" over each text. Each set is timed ROUNDS times (default 5), scan and reference
// interleaved; the median is printed as µs per memory and MB/s. Nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/texts.h"
#include "service/core/secrets.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TextSet {
  std::string name;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

TextSet makeSet(std::string name, std::vector<std::string> texts) {
  TextSet set{std::move(name), std::move(texts), 0};
  for (const std::string& t : set.texts) set.bytes += t.size();
  return set;
}

// The sections of a Markdown file: a new one at each heading of level one to three.
std::vector<std::string> sections(const std::string& file) {
  std::vector<std::string> out;
  std::string current;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const bool heading = line.starts_with("# ") || line.starts_with("## ") || line.starts_with("### ");
    if (heading && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
    current += line;
    current += '\n';
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> corpusSections(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string& s : sections(text)) out.push_back(std::move(s));
  }
  return out;
}

std::string repeat(std::string_view part, std::size_t size) {
  std::string text;
  while (text.size() < size) text += part;
  return text;
}

// What any scan must at least do: read every byte once, and look for a needle all along it.
std::size_t reference(const std::string& text) {
  std::size_t count = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while ((at = static_cast<const char*>(std::memchr(at, '=', static_cast<std::size_t>(end - at))))) {
    ++count;
    ++at;
  }
  static const std::string needle = "-----BEGIN";
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (auto it = std::search(text.begin(), text.end(), searcher); it != text.end();
       it = std::search(it + 1, text.end(), searcher)) {
    ++count;
  }
  return count;
}

// Where the reference's counts go, so that no pass is left out by the optimiser.
volatile std::size_t gSink = 0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const TextSet& set, int rounds) {
  std::vector<double> scanTimes, referenceTimes;
  std::size_t found = 0;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up and is not counted
    auto start = Clock::now();
    std::size_t roundFound = 0;
    for (const std::string& text : set.texts) roundFound += service::scanSecrets(text).found.size();
    const double scan = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (const std::string& text : set.texts) gSink = gSink + reference(text);
    const double plain = std::chrono::duration<double>(Clock::now() - start).count();
    if (round == 0) continue;
    scanTimes.push_back(scan);
    referenceTimes.push_back(plain);
    found = roundFound;
  }
  const double scan = median(scanTimes), plain = median(referenceTimes);
  const double count = static_cast<double>(set.texts.size());
  const double mb = static_cast<double>(set.bytes) / 1e6;
  std::printf("| %s | %zu | %.0f | %zu | %.2f µs, %.0f MB/s | %.3f µs, %.0f MB/s | %.0f |\n", set.name.c_str(),
              set.texts.size(), static_cast<double>(set.bytes) / count, found, scan / count * 1e6, mb / scan,
              plain / count * 1e6, mb / plain, scan / plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: secrets_bench CORPUS_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  bench::Random random(1);
  std::vector<std::string> memories;
  for (int i = 0; i < 10000; ++i) memories.push_back(bench::varied(random));
  std::vector<std::string> withSecrets = memories;
  for (std::size_t i = 0; i < withSecrets.size(); i += 10) {
    withSecrets[i] +=
        "\n\n```env\nDATABASE_URL=postgres://app:Hx7pQ2vLm9@db:5432/app\n"
        "STRIPE_SECRET_KEY=sk_test_FAKEfake0123456789FAKEfake\nSESSION_SECRET=9c1f4e7a2b8d5c3f6a0e1d4b7c2f9a8e\n"
        "GITHUB_TOKEN=ghp_FAKEfakeFAKEfake0123456789abcdefABCD\nLOG_LEVEL=debug\n```\n";
  }
  std::string base64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < (1u << 20); ++i) base64 += alphabet[random.below(64)];
  static const char* const kParts[] = {"ghp_",     "AKIA",    "sk-",
                                       "eyJ",      "key=",    "://",
                                       ":",        "@",       "\"",
                                       " ",        "\n",      "-----BEGIN RSA PRIVATE KEY-----",
                                       "-----END", "Bearer ", "password: ",
                                       "A",        "7",       "=",
                                       "/",        "-",       "Authorization: Basic ",
                                       " -u "};
  std::string mixed;
  while (mixed.size() < (1u << 20)) mixed += kParts[random.below(std::size(kParts))];

  const std::vector<TextSet> sets = {
      makeSet("bench/texts.h memories", memories),
      makeSet("judged corpus sections", corpusSections(argv[1])),
      makeSet("memories, every tenth with 4 secrets", withSecrets),
      makeSet("1 MiB of base64", {base64}),
      makeSet("1 MiB of \"key=\"", {repeat("key=", 1u << 20)}),
      makeSet("1 MiB of key headers", {repeat("-----BEGIN RSA PRIVATE KEY-----\n", 1u << 20)}),
      makeSet("1 MiB of \"password=Xy12345678 \"", {repeat("password=Xy12345678 ", 1u << 20)}),
      makeSet("1 MiB of mixed prefixes", {mixed}),
  };
  std::printf("| texts | count | bytes each | found | scanSecrets | reference (memchr + search) | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const TextSet& set : sets) measure(set, rounds);
  return 0;
}
