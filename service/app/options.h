// The command line of tolv-memory-service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/core/limits.h"
#include "service/core/remember_request.h"
#include "service/store/store.h"

namespace service {

/// The listening address, split.
struct ListenAddress {
  std::string host;  // without brackets, e.g. "127.0.0.1" or "::1"
  int port = 0;      // 0 picks a free port
};

/// How the request log lines (and the service's own lines) on standard error are written.
enum class LogFormat {
  text,  // "TIME METHOD PATH STATUS", as always
  json,  // one JSON object a line
};

/// Everything the command line sets. The defaults of the limits come from core/limits.h.
struct ServiceOptions {
  ListenAddress listen{"127.0.0.1", 8787};
  std::string db;                        // empty: defaultDatabasePath()
  std::string basePath = "/api/v1/mcp";  // "" or "/…" without a trailing "/"
  std::string keyFile;                   // empty: the key comes from the environment
  bool help = false;
  bool version = false;  // --version: print the name and version and exit
  bool list = false;                  // print the stored memories as a table and exit
  std::optional<std::string> search;  // print the memories matching these words, best first
  bool stdio = false;                 // speak MCP on standard input and output instead of HTTP
  bool noKey = false;                 // serve without a key (loopback addresses only)
  std::string backupTo;               // "backup FILE": copy the database into FILE and exit
  std::string restoreFrom;            // "restore FILE": replace the database by FILE and exit
  bool insecureHttp = false;          // allow plain HTTP on an address other machines can reach
  std::string tlsCertFile;            // PEM certificate (chain) of the listener; empty: plain HTTP
  std::string tlsKeyFile;             // its PEM private key, readable by its owner only
  std::optional<std::string> listProject;
  std::optional<std::string> listType;
  int listLimit = limits::kListMax.number();
  SyncSetting sync = SyncSetting::full;
  SecretPolicy secrets = SecretPolicy::mask;  // --secrets
  LogFormat logFormat = LogFormat::text;            // --log-format
  ScopeRequest importScope = ScopeRequest::shared;  // --import-scope shared|private|default
  // a request's line and headers must arrive within this
  int headerTimeoutSeconds = limits::kHeaderTimeout.number();
  // a connection with no request in progress is closed after this
  int idleTimeoutSeconds = limits::kIdleTimeout.number();
  int maxConnections = limits::kConnections.number();  // connections beyond this are closed at once
  int workers = limits::kWorkers.number();             // threads that run handlers (storage, search)
  int recallChars = limits::kRecallChars.number();     // content of a recall result is cut to this many bytes
  std::vector<std::string> allowedHosts;               // further host names accepted in Host and Origin
  // PostgreSQL (--db postgresql://…)
  std::string dbPasswordFile;  // empty: libpq's own means (PGPASSFILE, ~/.pgpass)
  int dbConnections = limits::kDbConnections.number();
  int dbStatementTimeoutSeconds = limits::kDbStatementTimeout.number();
  std::vector<std::string> dbReadReplicas;  // --db-read, each a hot standby's URI
  // OAuth: access tokens of these identity providers beside the keys
  std::vector<std::string> oauthIssuers;  // https:// issuer URLs; empty: keys only
  std::string oauthResource;              // this service's resource identifier, the tokens' audience
  std::string oauthMemberClaim = "sub";   // the claim that names the member
  bool oauthAddMembers = false;           // an identity naming no member becomes one
  std::string oauthCaFile;                // CAs for the providers; empty: SSL_CERT_FILE or the system's
  std::string oidcClientId;               // the page signs in with the first issuer as this client
  std::string oidcClientSecretFile;       // its secret (a confidential client); empty: PKCE alone
  // Recall by meaning: a sentence model from the hub (owner/name, or "default") or a folder of
  // one; neither: recall by words only.
  std::string embeddingModel;
  std::string embeddingModelDir;
  std::string reranker;     // a cross-encoder from the hub ("default": the one the service knows)
  std::string rerankerDir;  // or a folder of one
  int embeddingThreads = 0;  // 0: every core but one
};

struct OptionsResult {
  ServiceOptions options;
  std::string error;  // empty when the command line is valid
};

/// Parses the arguments after the program name. Options are written --name VALUE or
/// --name=VALUE.
OptionsResult parseServiceOptions(const std::vector<std::string>& args);

/// Where the database lives when --db is not given: "$XDG_DATA_HOME/tolv-memory-service/memories.db"
/// when XDG_DATA_HOME is an absolute path, else "$HOME/.local/share/tolv-memory-service/memories.db",
/// else "tolv-memory.db" in the working directory. The arguments are the two variables' values
/// (null when unset).
std::string defaultDatabasePath(const char* xdgDataHome, const char* home);

/// Parses "HOST:PORT" or "[IPV6]:PORT"; returns nothing when it is not such an address.
std::optional<ListenAddress> parseListenAddress(const std::string& text);

/// The address as it is printed: "HOST:PORT", with brackets around an IPv6 host.
std::string formatListenAddress(const std::string& host, int port);

/// True for an address in 127.0.0.0/8, ::1 and "localhost" (which must still resolve to a
/// loopback address: the listener checks what it bound).
bool isLoopbackHost(const std::string& host);

/// The --help listing.
std::string serviceUsage();

/// The --version line: "tolv-memory-service 0.1.0".
std::string serviceVersionLine();

}  // namespace service
