// The texts of the write benchmarks (store_bench.cpp, postgres_bench.cpp): memories of the size
// the importer sends, of common words drawn by a Zipf-like law with rare technical tokens among
// them, from a seed (the same seed gives the same texts).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// A small fast generator (splitmix64): the texts depend on the seed only.
struct Random {
  // Moves on by a fixed step with each draw and wraps at 64 bits, which unsigned arithmetic
  // defines. A copy of the generator would repeat the same draws from that point, so the text
  // functions take it by reference and successive calls continue one stream.
  std::uint64_t state;
  // The seed is mixed first: generators of nearby seeds must not share one stream, shifted.
  explicit Random(std::uint64_t seed) : state(mix(seed ^ 0x2545F4914F6CDD1Dull)) {}
  // Each step can be undone (a xor with its own right shift, a multiplication by an odd number
  // modulo 2^64), so two different inputs never give the same output. That is why two different
  // seeds cannot start in the same state.
  static std::uint64_t mix(std::uint64_t z) {
    // A multiplication carries changes only towards the high bits; the right shift before each
    // one, and the last one after them, bring high bits back down. below() depends on this,
    // because a remainder by a small number such as 16 looks at the lowest bits alone.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The state advances before it is mixed, so the starting state itself is never used for a draw.
  // The step is odd, so the state passes through all 2^64 values before it repeats.
  std::uint64_t next() { return mix(state += 0x9E3779B97F4A7C15ull); }
  // Gives 0 to n - 1; n must not be zero, as the remainder would be undefined. The remainder
  // favours small results slightly when n does not divide 2^64, but for the bounds used here, at
  // most 10000, the effect is far too small to notice.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Gives a value from 0 up to but not including 1. The shift keeps the top 53 bits, as many as a
  // double holds exactly, and the divisor is 2^53, so nothing is rounded: the largest result is
  // (2^53 - 1) / 2^53. varied() needs the result to stay below 1 for its word index.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Common words of notes about code, most frequent first: drawn by a Zipf-like law, so that a
// few are in nearly every text and most are rare, as in real notes.
constexpr const char* kWords[] = {"the",          "to",
                                  "and",          "a",
                                  "of",           "in",
                                  "is",           "for",
                                  "it",           "that",
                                  "on",           "with",
                                  "this",         "be",
                                  "we",           "as",
                                  "not",          "are",
                                  "when",         "run",
                                  "from",         "if",
                                  "by",           "an",
                                  "or",           "one",
                                  "test",         "file",
                                  "use",          "at",
                                  "build",        "before",
                                  "after",        "check",
                                  "each",         "new",
                                  "service",      "only",
                                  "then",         "can",
                                  "should",       "so",
                                  "which",        "config",
                                  "error",        "request",
                                  "cache",        "user",
                                  "data",         "deploy",
                                  "release",      "branch",
                                  "log",          "server",
                                  "client",       "query",
                                  "index",        "schema",
                                  "migration",    "worker",
                                  "queue",        "retry",
                                  "timeout",      "module",
                                  "package",      "fixture",
                                  "metrics",      "trace",
                                  "alert",        "review",
                                  "commit",       "merge",
                                  "docs",         "note",
                                  "draft",        "handler",
                                  "token",        "layer",
                                  "table",        "column",
                                  "field",        "value",
                                  "answer",       "call",
                                  "thread",       "lock",
                                  "write",        "read",
                                  "path",         "folder",
                                  "script",       "command",
                                  "option",       "default",
                                  "limit",        "size",
                                  "page",         "header",
                                  "body",         "stream",
                                  "socket",       "port",
                                  "host",         "key",
                                  "secret",       "session",
                                  "cookie",       "route",
                                  "endpoint",     "payload",
                                  "batch",        "job",
                                  "task",         "step",
                                  "stage",        "pipeline",
                                  "runner",       "image",
                                  "container",    "volume",
                                  "network",      "proxy",
                                  "certificate",  "domain",
                                  "record",       "event",
                                  "message",      "topic",
                                  "subscriber",   "publisher",
                                  "consumer",     "producer",
                                  "offset",       "partition",
                                  "replica",      "leader",
                                  "follower",     "election",
                                  "snapshot",     "backup",
                                  "restore",      "archive",
                                  "compress",     "encode",
                                  "decode",       "parse",
                                  "format",       "render",
                                  "template",     "layout",
                                  "style",        "theme",
                                  "component",    "widget",
                                  "button",       "form",
                                  "input",        "output",
                                  "result",       "report",
                                  "summary",      "detail",
                                  "history",      "version",
                                  "tag",          "label",
                                  "owner",        "team",
                                  "member",       "role",
                                  "permission",   "policy",
                                  "rule",         "filter",
                                  "sort",         "order",
                                  "group",        "count",
                                  "total",        "average",
                                  "median",       "range",
                                  "window",       "interval",
                                  "deadline",     "budget",
                                  "quota",        "usage",
                                  "cost",         "price",
                                  "invoice",      "account",
                                  "customer",     "order",
                                  "cart",         "checkout",
                                  "payment",      "refund",
                                  "shipping",     "warehouse",
                                  "stock",        "catalog",
                                  "product",      "variant",
                                  "discount",     "coupon",
                                  "campaign",     "newsletter",
                                  "subscription", "trial",
                                  "plan",         "tier",
                                  "feature",      "flag",
                                  "experiment",   "rollout",
                                  "canary",       "rollback",
                                  "incident",     "outage",
                                  "postmortem",   "runbook",
                                  "oncall",       "pager",
                                  "escalation",   "severity",
                                  "priority",     "ticket",
                                  "issue",        "bug",
                                  "regression",   "fix",
                                  "patch",        "hotfix",
                                  "workaround",   "decision",
                                  "tradeoff",     "constraint",
                                  "assumption",   "risk",
                                  "mitigation",   "roadmap",
                                  "milestone",    "sprint",
                                  "estimate",     "scope",
                                  "requirement",  "acceptance",
                                  "criteria",     "architecture",
                                  "dependency",   "upgrade",
                                  "deprecation",  "compatibility",
                                  "interface",    "contract",
                                  "adapter",      "wrapper",
                                  "factory",      "singleton",
                                  "registry",     "plugin",
                                  "extension",    "middleware",
                                  "serializer",   "validator",
                                  "sanitizer",    "escaping",
                                  "injection",    "overflow",
                                  "underflow",    "latency",
                                  "throughput",   "bottleneck",
                                  "profiling",    "flamegraph",
                                  "allocation",   "garbage",
                                  "collector",    "heap",
                                  "stack",        "pointer",
                                  "reference",    "ownership",
                                  "lifetime",     "borrow",
                                  "mutex",        "semaphore",
                                  "barrier",      "atomic",
                                  "fence",        "deadlock",
                                  "livelock",     "starvation",
                                  "fairness",     "scheduler",
                                  "preemption"};
// Follows the list by itself, 297 entries now. It also enters the formula in varied(), so adding
// or removing a word shifts the chances of all ranks and changes the texts that a given seed
// produces.
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Drawn with equal chances, unlike the words, and the order has no meaning. varied() takes the
// number of entries from the array, so the list can grow without another edit.
constexpr const char* kHeadings[] = {"Deploy steps",
                                     "Known bug in the cache",
                                     "Naming conventions",
                                     "Architecture of the API layer",
                                     "Decision: queue backend",
                                     "Roadmap",
                                     "Research notes",
                                     "Open questions",
                                     "Setup",
                                     "Testing",
                                     "Release checklist",
                                     "Incident review",
                                     "How the importer works",
                                     "Database upgrades"};

// A rare technical token: an identifier, a path, a version, a hash, an error code, a flag.
inline std::string rareToken(Random& r) {
  // The 16 entries must match the bound in `part` below: a shorter list would be read past its
  // end, and entries added beyond 16 would never be drawn. Each must begin with a lower-case ASCII
  // letter, because the last kind of token turns that letter into a capital by arithmetic.
  static constexpr const char* kParts[] = {"cfg",  "retry", "http", "pool", "shard", "wal",   "fts",   "ctx",
                                           "auth", "rpc",   "json", "tls",  "grpc",  "kafka", "redis", "pg"};
  const auto part = [&] { return std::string(kParts[r.below(16)]); };
  // Holds the longest formatted token with room to spare: "v9.39.199" has 9 characters and the
  // hash has 12. Returning it builds a std::string, so the characters are copied before the array
  // goes away.
  char buffer[64];
  // The seven kinds are equally likely. They use different numbers of draws, so adding or
  // reordering kinds changes everything that follows in the stream, not just this token.
  switch (r.below(7)) {
    case 0: return part() + "_" + part() + "_" + std::to_string(r.below(1000));
    case 1: return "/var/lib/" + part() + "/" + part() + std::to_string(r.below(100)) + ".conf";
    case 2: std::snprintf(buffer, sizeof buffer, "v%zu.%zu.%zu", r.below(10), r.below(40), r.below(200)); return buffer;
    case 3:
      // The mask keeps 48 bits, exactly 12 hexadecimal digits, so the width in the format only
      // ever adds leading zeros: 0xabc becomes "000000000abc". The cast is there because
      // std::uint64_t may be unsigned long, which %llx does not accept.
      std::snprintf(buffer, sizeof buffer, "%012llx", static_cast<unsigned long long>(r.next() & 0xffffffffffffull));
      return buffer;
    // The bound keeps the number within four digits, so the code always has five characters: 7
    // gives "E0007".
    case 4: std::snprintf(buffer, sizeof buffer, "E%04zu", r.below(10000)); return buffer;
    case 5: return "--" + part() + "-" + part();
    default: {
      // Drawn in a statement of its own, so the middle part comes before the leading one in the
      // stream: "retry" and then "http" give "httpRetryHandler".
      std::string name = part();
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      return part() + name + "Handler";
    }
  }
}

// A memory's text of the size the importer sends (a heading, then 250 to 1,200 bytes of
// sentences); about one word in twelve is a rare token.
inline std::string varied(Random& r) {
  std::string text = "## ";
  text += kHeadings[r.below(sizeof kHeadings / sizeof kHeadings[0])];
  text += "\n\n";
  // A target from 250 to 1199 bytes for the whole text, since the loop compares it with
  // text.size(), which already includes the heading and the blank line. Words are never cut, so
  // the result can differ a little: the longest token has 27 characters, so a target of 300 ends
  // between 299 and 327 bytes.
  const std::size_t size = 250 + r.below(950);
  bool capital = true;
  while (text.size() < size) {
    std::string word;
    if (r.below(12) == 0) {
      word = rareToken(r);
    } else {
      // Zipf with exponent 1 over the word list, by inverting its cumulative weight.
      const double u = r.unit();
      // With 297 words the exponential runs from 1 to 298. A draw of 0 gives 1, hence index 0,
      // "the"; a draw of 0.5 gives the square root of 298, about 17.3, hence index 16, "not".
      // About half of the draws therefore fall on the first 16 words, and "the" alone gets ln 2 /
      // ln 298, about 12%. The value is never below 1, so subtracting 1 cannot wrap around.
      const auto index = static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(kWordCount) + 1.0))) - 1;
      // The draw is below 1, but rounding in exp and log could still bring the value up to 298 and
      // the index to 297, one past the end; the minimum catches that.
      word = kWords[std::min(index, kWordCount - 1)];
    }
    // Applies to rare tokens too: at the start of a sentence "v1.2.3" becomes "V1.2.3", while
    // tokens that begin with "/", "-", "E" or a digit fail the range test and stay as they are.
    if (capital && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    text += word;
    capital = false;
    // Ends a sentence after 11 words on average; one ending in four also breaks the line. The flag
    // was cleared just above, so only this branch makes the next word a capital.
    if (r.below(11) == 0) {
      text += r.below(4) == 0 ? ".\n" : ". ";
      capital = true;
    } else {
      text += r.below(15) == 0 ? ", " : " ";
    }
  }
  while (text.back() == ' ' || text.back() == '\n' || text.back() == ',' || text.back() == '.') text.pop_back();
  // The loop above removed the last separator, whichever it was, so the text ends in exactly one
  // full stop. It cannot empty the text, because it stops at the last character of a word.
  return text + ".";
}

}  // namespace bench
