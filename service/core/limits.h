// Every limit and default of the service in one table. The command line, the HTTP server and its
// parser, the REST and MCP handlers and the --help listing all read their numbers from here, and
// a test holds README's Limits and Options tables against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

/// What a limit's number counts; it decides how the number is written ("8 KiB", "10 s", "4096").
enum class LimitUnit { bytes, seconds, count };

/// One limit: what it is called in README's Limits table, the option that sets it (empty when it
/// is fixed), its default and what a client that goes past it gets.
struct Limit {
  std::string_view label;
  std::string_view option;
  std::int64_t value;
  LimitUnit unit;
  std::string_view beyond;

  /// The value as a size_t, int or count of seconds.
  constexpr std::size_t bytes() const { return static_cast<std::size_t>(value); }
  constexpr int number() const { return static_cast<int>(value); }
};

namespace limits {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

// The HTTP listener.
inline constexpr Limit kRequestLine{"request line", "", 8 * KiB, LimitUnit::bytes, "414"};
inline constexpr Limit kHeaderLines{"header lines", "", 100, LimitUnit::count, "431"};
inline constexpr Limit kHeaderBytes{"request line and headers", "", 64 * KiB, LimitUnit::bytes, "431"};
inline constexpr Limit kBody{"body, declared or chunked", "", 1 * MiB, LimitUnit::bytes,
                             "413, before the body is read"};
inline constexpr Limit kHeaderTimeout{"line and headers must arrive within", "--header-timeout", 10, LimitUnit::seconds,
                                      "408 and close"};
inline constexpr Limit kIdleTimeout{"idle keep-alive connection", "--idle-timeout", 60, LimitUnit::seconds, "closed"};
inline constexpr Limit kBodyTimeout{"body must arrive within", "", 60, LimitUnit::seconds, "closed"};
inline constexpr Limit kWriteTimeout{"answer must be taken within", "", 30, LimitUnit::seconds, "closed"};
inline constexpr Limit kConnections{"open connections", "--max-connections", 4096, LimitUnit::count, "closed at once"};
inline constexpr Limit kBufferBudget{"bytes held for all connections together", "", 48 * MiB, LimitUnit::bytes,
                                     "reading waits until memory frees"};
inline constexpr Limit kAnswerWhole{"an answer made whole before it is sent", "", 256 * KiB, LimitUnit::bytes,
                                    "made as the client takes it, sent in chunks"};
inline constexpr Limit kAnswerPart{"a longer answer made ahead of what its client has taken", "", 64 * KiB,
                                   LimitUnit::bytes, "the next part waits until the client takes this one"};
inline constexpr Limit kWorkers{"handler threads (storage, search)", "--workers", 32, LimitUnit::count,
                                "requests wait their turn"};

// REST.
inline constexpr Limit kListDefault{"memories a listing returns by default", "", 100, LimitUnit::count, "—"};
inline constexpr Limit kListMax{"memories one listing returns (`limit`)", "", 1000, LimitUnit::count, "400"};
inline constexpr Limit kListBytes{"content bytes of one listing or search answer", "", 8 * MiB, LimitUnit::bytes,
                                  "ends early: `next_before_id`, or `truncated` for a search"};

// MCP.
inline constexpr Limit kMcpSessions{"MCP sessions", "", 10000, LimitUnit::count, "the least recently used is ended"};
inline constexpr Limit kStdioLine{"a `--stdio` line", "", 4 * MiB, LimitUnit::bytes, "parse error, line skipped"};
inline constexpr Limit kRecallDefault{"recall results by default", "", 10, LimitUnit::count, "—"};
inline constexpr Limit kRecallMax{"recall results (`limit`)", "", 100, LimitUnit::count, "tool error"};
inline constexpr Limit kRecallQuery{"recall query", "", 4 * KiB, LimitUnit::bytes, "tool error"};
inline constexpr Limit kRecallChars{"content bytes of one recall result", "--recall-chars", 2000, LimitUnit::count,
                                    "content cut, `truncated` set"};
inline constexpr Limit kResourcePage{"memories per `resources/list` page", "", 100, LimitUnit::count, "next cursor"};
inline constexpr Limit kToolListDefault{"memories per `tolv_list` page by default", "", 20, LimitUnit::count,
                                        "next cursor"};
inline constexpr Limit kToolListMax{"memories per `tolv_list` page (`limit`)", "", 100, LimitUnit::count, "tool error"};
inline constexpr Limit kFilterTags{"distinct tags of one recall or list filter", "", 32, LimitUnit::count,
                                   "tool error"};
inline constexpr Limit kCompletionValues{"values of one completion", "", 100, LimitUnit::count, "`hasMore` set"};
inline constexpr Limit kCompletionTagScan{"newest memories whose tags completion offers", "", 5000, LimitUnit::count,
                                          "older tags not offered"};
inline constexpr Limit kWatchInterval{"a change reaches listening MCP clients within", "", 1, LimitUnit::seconds, "—"};
inline constexpr Limit kMcpStreams{"MCP notification streams over HTTP", "", 1000, LimitUnit::count,
                                   "stream closed at once"};
inline constexpr Limit kMcpSubscriptions{"resources one session or listen request watches", "", 100, LimitUnit::count,
                                         "-32602"};
inline constexpr Limit kWatchedResources{"distinct resources the HTTP streams watch together", "", 10000,
                                         LimitUnit::count, "no `updated` notice for those beyond"};
inline constexpr Limit kStreamBacklog{"bytes a stream's client may leave unread", "", 256 * KiB, LimitUnit::bytes,
                                      "stream closed"};
inline constexpr Limit kStreamKeepAlive{"a quiet stream gets a comment line every", "", 15, LimitUnit::seconds, "—"};

// Every memory, whatever the interface and however its tags were merged.
inline constexpr Limit kMemoryTags{"tags of one memory", "", 256, LimitUnit::count, "refused (400, tool error)"};
inline constexpr Limit kMemoryTagBytes{"bytes of one memory's tags together", "", 16 * KiB, LimitUnit::bytes,
                                       "refused (400, tool error)"};

// The browser page.
inline constexpr Limit kPageSessions{"signed-in page sessions", "", 1000, LimitUnit::count, "the oldest is signed out"};
inline constexpr Limit kPageSessionsPerCaller{"page sessions of one member", "", 20, LimitUnit::count,
                                              "their oldest is signed out"};
inline constexpr Limit kPageSessionLifetime{"a page session lasts", "", 12 * 3600, LimitUnit::seconds,
                                            "signed out, sign in again"};

// Identity providers (--oauth-issuer) and the page's sign-in with one.
inline constexpr Limit kTokenClockSkew{"a token's times may be off by", "", 60, LimitUnit::seconds,
                                       "refused (401): expired, or not valid yet"};
inline constexpr Limit kProviderKeysDefault{"a provider's keys are kept, its answer naming no max-age", "", 600,
                                            LimitUnit::seconds, "fetched again"};
inline constexpr Limit kProviderKeysMin{"a provider's keys are kept at least", "", 60, LimitUnit::seconds,
                                        "fetched again"};
inline constexpr Limit kProviderKeysMax{"a provider's keys are kept at most", "", 24 * 3600, LimitUnit::seconds,
                                        "fetched again"};
inline constexpr Limit kProviderRefetch{"a token's new kid fetches the keys again at most every", "", 30,
                                        LimitUnit::seconds, "refused (401)"};
inline constexpr Limit kProviderAnswer{"an identity provider's answer", "", 512 * KiB, LimitUnit::bytes,
                                       "not taken"};
inline constexpr Limit kProviderTimeout{"an identity provider must answer within", "", 5, LimitUnit::seconds,
                                        "not taken; its keys kept so far are used"};
inline constexpr Limit kPendingSignIns{"page sign-ins with the provider under way", "", 1000, LimitUnit::count,
                                       "the oldest is dropped"};
inline constexpr Limit kSignInTime{"a page sign-in with the provider may take", "", 600, LimitUnit::seconds,
                                   "start it again"};

// PostgreSQL.
inline constexpr Limit kDbConnections{"PostgreSQL connections of one service", "--db-connections", 8, LimitUnit::count,
                                      "calls wait for a free one"};
inline constexpr Limit kDbStatementTimeout{"one PostgreSQL statement", "--db-statement-timeout", 5, LimitUnit::seconds,
                                           "503, the call did nothing"};
inline constexpr Limit kDbConnectTimeout{"connecting to PostgreSQL", "", 5, LimitUnit::seconds,
                                         "503, or exit 1 at start"};

/// Every limit, in the order of README's Limits table.
inline constexpr std::array<const Limit*, 51> kAll = {
    &kRequestLine,
    &kHeaderLines,
    &kHeaderBytes,
    &kBody,
    &kHeaderTimeout,
    &kIdleTimeout,
    &kBodyTimeout,
    &kWriteTimeout,
    &kConnections,
    &kBufferBudget,
    &kAnswerWhole,
    &kAnswerPart,
    &kWorkers,
    &kListDefault,
    &kListMax,
    &kListBytes,
    &kMcpSessions,
    &kStdioLine,
    &kRecallDefault,
    &kRecallMax,
    &kRecallQuery,
    &kRecallChars,
    &kResourcePage,
    &kToolListDefault,
    &kToolListMax,
    &kFilterTags,
    &kCompletionValues,
    &kCompletionTagScan,
    &kWatchInterval,
    &kMcpStreams,
    &kMcpSubscriptions,
    &kWatchedResources,
    &kStreamBacklog,
    &kStreamKeepAlive,
    &kMemoryTags,
    &kMemoryTagBytes,
    &kPageSessions,
    &kPageSessionsPerCaller,
    &kPageSessionLifetime,
    &kTokenClockSkew,
    &kProviderKeysDefault,
    &kProviderKeysMin,
    &kProviderKeysMax,
    &kProviderRefetch,
    &kProviderAnswer,
    &kProviderTimeout,
    &kPendingSignIns,
    &kSignInTime,
    &kDbConnections,
    &kDbStatementTimeout,
    &kDbConnectTimeout,
};

/// The confidence a memory stored over MCP gets when the call gives none (REST always gives one).
inline constexpr double kDefaultConfidence = 0.8;

}  // namespace limits

/// The value as README and the help listing write it: "8 KiB", "1 MiB", "100 bytes", "10 s", "4096".
std::string formatLimit(const Limit& limit);

/// A size as the error messages write it: "1 MiB", "64 KiB", "100 bytes".
std::string formatSize(std::size_t bytes);

}  // namespace service
