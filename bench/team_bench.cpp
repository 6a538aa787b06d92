// Driver of bench/team_bench.sh: remember and recall through running tolv-memory-service
// processes, whichever store they use.
//
//   team_bench remember PORTS KEY CLIENTS COUNT   COUNT remember calls per client; the clients
//                                                 are spread over PORTS (comma-separated)
//   team_bench fill PORT KEY CLIENTS TOTAL        TOTAL memories of varied text (a vocabulary of
//                                                 common and rare words), as fast as it goes
//   team_bench recall PORT KEY CLIENTS COUNT      COUNT searches per client, two words each
//   team_bench overlap PORT,PORT KEY 1 COUNT      COUNT searches on both services (each filled
//                                                 alike): how many of one's ten best the other
//                                                 finds too
//
// Prints "rate N p50_ms X p99_ms Y" (calls per second and latencies); overlap prints
// "overlap_at_10 F first_equal F" (the mean share of the ten best both find, and how often the
// best is the same).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Word `rank` of the vocabulary: letters only, so that every word is a query word.
std::string word(int rank) {
  std::string w = "w";
  for (int n = rank + 1; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
  return w;
}

// Word ranks with a Zipf-like spread over 20,000 words: a few are in most memories, most in few.
int pickRank(std::mt19937& random) {
  std::uniform_real_distribution<double> unit(0, 1);
  return static_cast<int>(std::pow(20000.0, unit(random))) - 1;
}

std::string rememberRequest(const std::string& key, const std::string& content) {
  const std::string body =
      "{\"server\":\"bench\",\"tool\":\"tolv_remember\",\"arguments\":{\"content\":\"" + content +
      "\",\"type\":\"plan\",\"tags\":[\"source:bench\"],\"confidence\":0.8,\"project\":\"bench\"}}";
  return "POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs `clients` threads, each making `count` calls that `request` builds; prints the rate and
// the latencies.
template <class MakeRequest>
int drive(const std::vector<int>& ports, int clients, int count, MakeRequest request) {
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      bench::Connection connection;
      if (!connection.open(ports[static_cast<std::size_t>(c) % ports.size()])) {
        ++failures;
        return;
      }
      std::mt19937 random(static_cast<unsigned>(c * 7919 + 17));
      for (int i = 0; i < count; ++i) {
        const std::string text = request(c, i, random);
        const auto sent = Clock::now();
        if (connection.call(text) != 200) ++failures;
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bench::reportRun(latencies, seconds, failures.load(), "calls");
}

std::vector<int> portsOf(const std::string& text) {
  std::vector<int> ports;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) ports.push_back(std::stoi(part));
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5) {
    std::fprintf(stderr, "usage: team_bench remember|fill|recall PORTS KEY CLIENTS COUNT\n");
    return 2;
  }
  const std::vector<int> ports = portsOf(args[1]);
  const std::string key = args[2];
  const int clients = std::stoi(args[3]);
  const int count = std::stoi(args[4]);
  const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  if (args[0] == "remember") {
    return drive(ports, clients, count, [&](int c, int i, std::mt19937&) {
      std::string content = "Deploy steps " + run + " " + std::to_string(c) + "-" + std::to_string(i) + ". ";
      while (content.size() < 600) content += "Run the deploy script, then check the log for warnings and errors. ";
      return rememberRequest(key, content);
    });
  }
  if (args[0] == "fill") {
    const int each = (count + clients - 1) / clients;
    return drive(ports, clients, each, [&](int c, int i, std::mt19937& random) {
      // The same seeds and names on every run, so that two stores filled alike hold the same.
      std::string content = "note " + std::to_string(c) + "-" + std::to_string(i);
      for (int k = 0; k < 40; ++k) content += " " + word(pickRank(random));
      return rememberRequest(key, content);
    });
  }
  if (args[0] == "recall") {
    return drive(ports, clients, count, [&](int, int, std::mt19937& random) {
      const std::string target =
          "/api/v1/mcp/memories?limit=10&q=" + word(pickRank(random)) + "+" + word(pickRank(random));
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\n\r\n";
    });
  }
  if (args[0] == "overlap" && ports.size() == 2) {
    // The contents of the best ten of one search on `port`, best first.
    const auto best = [&](bench::Connection& connection, const std::string& query) {
      std::vector<std::string> contents;
      std::string body;
      const std::string request = "GET /api/v1/mcp/memories?limit=10&q=" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  "Authorization: Bearer " + key + "\r\n\r\n";
      if (connection.call(request, &body) != 200) return contents;
      const auto answer = nlohmann::json::parse(body, nullptr, false);
      if (!answer.is_object()) return contents;
      for (const auto& item : answer["memories"]) contents.push_back(item["content"].get<std::string>());
      return contents;
    };
    bench::Connection a;
    bench::Connection b;
    if (!a.open(ports[0]) || !b.open(ports[1])) return 1;
    std::mt19937 random(99);
    double shared = 0;
    int firstEqual = 0;
    int asked = 0;
    for (int i = 0; i < count; ++i) {
      const std::string query = word(pickRank(random)) + "+" + word(pickRank(random));
      const std::vector<std::string> one = best(a, query);
      const std::vector<std::string> other = best(b, query);
      if (one.empty() && other.empty()) continue;
      ++asked;
      const std::set<std::string> otherSet(other.begin(), other.end());
      int both = 0;
      for (const auto& content : one) both += otherSet.count(content) > 0 ? 1 : 0;
      shared += static_cast<double>(both) / static_cast<double>(std::max(one.size(), other.size()));
      if (!one.empty() && !other.empty() && one[0] == other[0]) ++firstEqual;
    }
    std::printf("overlap_at_10 %.3f first_equal %.3f queries %d\n", asked > 0 ? shared / asked : 0.0,
                asked > 0 ? static_cast<double>(firstEqual) / asked : 0.0, asked);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", args[0].c_str());
  return 2;
}
