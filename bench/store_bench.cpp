// Driver of bench/store_bench.sh: the rate of SQLite's own durable single-row commits, and the
// remember rate of one or many HTTP clients against a running tolv-memory-service.
//
//   store_bench sqlite DIR COUNT                 WAL + synchronous=FULL, one INSERT per commit
//   store_bench sqlite-indexed DIR COUNT         the same with the service's indexes and
//                                                full-text index kept by triggers
//   store_bench http PORT KEY CLIENTS COUNT      COUNT remember calls per client, keep-alive
//
// Prints "rate N" (per second) and, for http, "p50_ms X p99_ms Y".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A memory's text of the size the importer typically sends (a few hundred bytes).
std::string sectionText(int client, int i) {
  std::string text = "Deploy steps " + std::to_string(client) + "-" + std::to_string(i) + "\n\n";
  while (text.size() < 600) text += "Run the deploy script, then check the log for warnings and errors. ";
  return text;
}

int benchSqlite(const std::string& dir, int count, bool indexed) {
  const std::string path = dir + "/sqlite-bench.db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, server TEXT, type TEXT, content TEXT,"
                   " tags TEXT, project TEXT, confidence REAL, stored_at TEXT)",
               nullptr, nullptr, nullptr);
  if (indexed) {
    sqlite3_exec(db,
                 "CREATE INDEX memories_by_project ON memories(project, id);"
                 "CREATE VIRTUAL TABLE memories_fts USING fts5(content, content='memories', content_rowid='id',"
                 " tokenize='porter unicode61 remove_diacritics 2');"
                 "CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories BEGIN"
                 " INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content); END;",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO memories (server, type, content, tags, project, confidence, stored_at)"
                         " VALUES ('bench', 'plan', ?1, '[\"source:bench\"]', 'bench', 0.8, '2025-01-01T00:00:00.000Z')",
                     -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string text = sectionText(0, i);
    sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(insert);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  std::printf("rate %.1f\n", count / seconds);
  return 0;
}

// One keep-alive connection; `call` sends a request and reads its answer (Content-Length).
struct Connection {
  int fd = -1;
  std::string buffer;

  bool open(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // The status of the answer, 0 when the connection failed.
  int call(const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    for (;;) {
      const std::size_t headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = buffer.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t length = head.find("\r\ncontent-length:");
        const std::size_t total = headEnd + 4 + (length == std::string::npos ? 0 : std::stoul(head.substr(length + 17)));
        if (buffer.size() >= total) {
          const int status = std::atoi(buffer.c_str() + 9);
          buffer.erase(0, total);
          return status;
        }
      }
      char chunk[8192];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

int benchHttp(int port, const std::string& key, int clients, int count) {
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Connection connection;
      if (!connection.open(port)) {
        ++failures;
        return;
      }
      const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
      for (int i = 0; i < count; ++i) {
        const std::string content = run + " " + sectionText(c, i);
        std::string escaped;
        for (const char ch : content) {
          if (ch == '\n') {
            escaped += "\\n";
          } else {
            escaped += ch;
          }
        }
        const std::string body =
            "{\"server\":\"bench\",\"tool\":\"tolv_remember\",\"arguments\":{\"content\":\"" + escaped +
            "\",\"type\":\"plan\",\"tags\":[\"source:bench\"],\"confidence\":0.8,\"project\":\"bench\"}}";
        const std::string request = "POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto sent = Clock::now();
        if (connection.call(request) != 200) ++failures;
        latencies[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
      close(connection.fd);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures > 0 || all.empty()) {
    std::fprintf(stderr, "%d failed calls\n", failures.load());
    return 1;
  }
  std::printf("rate %.1f p50_ms %.3f p99_ms %.3f\n", static_cast<double>(all.size()) / seconds, all[all.size() / 2],
              all[all.size() * 99 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "sqlite") return benchSqlite(args[1], std::stoi(args[2]), false);
  if (args.size() == 3 && args[0] == "sqlite-indexed") return benchSqlite(args[1], std::stoi(args[2]), true);
  if (args.size() == 5 && args[0] == "http") return benchHttp(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
  std::fprintf(stderr, "usage: store_bench sqlite|sqlite-indexed DIR COUNT | store_bench http PORT KEY CLIENTS COUNT\n");
  return 2;
}
