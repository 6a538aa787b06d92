// Tests of the service's command line.
#include "service/app/options.h"

#include <gtest/gtest.h>

namespace service {
namespace {

// An empty argument list is a valid command line: the parse succeeds and leaves each option at its
// default. The loopback listen address matters beyond convenience, since plain HTTP on another
// address is refused unless TLS files or --insecure-http are given, so a start without arguments
// would fail with a wider default.
TEST(ParseServiceOptions, DefaultsListenOnLoopback) {
  const OptionsResult parsed = parseServiceOptions({});
  // An empty error means the command line was accepted. ASSERT ends the test on failure, so the
  // checks below never compare options taken from a refused command line.
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.listen.host, "127.0.0.1");
  EXPECT_EQ(parsed.options.listen.port, 8787);
  EXPECT_EQ(parsed.options.db, "") << "the default path is resolved by defaultDatabasePath";
  EXPECT_EQ(parsed.options.basePath, "/api/v1/mcp");
  EXPECT_EQ(parsed.options.keyFile, "");
  EXPECT_FALSE(parsed.options.help);
  EXPECT_FALSE(parsed.options.list);
}

// Values arrive in two spellings, as the next argument ("--listen", "[::1]:0") or after an equals
// sign ("--db=:memory:"). The command lines here mix both, so that neither form is tested alone.
TEST(ParseServiceOptions, ReadsEveryOption) {
  const OptionsResult parsed = parseServiceOptions(
      {"--listen", "[::1]:0", "--db=:memory:", "--base-path", "/mcp/", "--key-file", "/etc/key", "--help"});
  ASSERT_EQ(parsed.error, "");
  // The brackets only separate an IPv6 address from its port: "[::1]:0" is stored as host "::1"
  // and port 0. formatListenAddress puts them back when the address is printed.
  EXPECT_EQ(parsed.options.listen.host, "::1");
  EXPECT_EQ(parsed.options.listen.port, 0);
  EXPECT_EQ(parsed.options.db, ":memory:");
  // A trailing slash is dropped, so "/mcp/" and "/mcp" name the same base path.
  EXPECT_EQ(parsed.options.basePath, "/mcp");
  EXPECT_EQ(parsed.options.keyFile, "/etc/key");
  EXPECT_TRUE(parsed.options.help);

  // --project, --type and --limit are accepted here because --list is present. The same
  // --project=shop without --list or --search is an error, as RefusesBadCommandLines checks.
  const OptionsResult list = parseServiceOptions({"--list", "--project=shop", "--type", "plan", "--limit", "5"});
  ASSERT_EQ(list.error, "");
  EXPECT_TRUE(list.options.list);
  // The filters are optionals, so a filter that was not given differs from one given as an empty
  // string.
  EXPECT_EQ(list.options.listProject, std::optional<std::string>("shop"));
  EXPECT_EQ(list.options.listType, std::optional<std::string>("plan"));
  EXPECT_EQ(list.options.listLimit, 5);

  // The trailing slash rule taken to its end: "/" loses its one slash and becomes the empty base
  // path, while still passing the rule that the value starts with "/".
  EXPECT_EQ(parseServiceOptions({"--base-path", "/"}).options.basePath, "");

  const OptionsResult team = parseServiceOptions({"--db", "postgresql://tolv@db/memories", "--db-password-file",
                                                  "/etc/pw", "--db-connections=16", "--db-statement-timeout", "2",
                                                  "--db-read", "postgresql://tolv@db-2/memories",
                                                  "--db-read=postgres://tolv@db-3/memories"});
  ASSERT_EQ(team.error, "");
  // Replicas keep the order of the command line, db-2 before db-3, across both spellings of the
  // option.
  EXPECT_EQ(team.options.dbReadReplicas,
            (std::vector<std::string>{"postgresql://tolv@db-2/memories", "postgres://tolv@db-3/memories"}));
  EXPECT_EQ(team.options.db, "postgresql://tolv@db/memories");
  // The option holds the path as given, not the password read from that file.
  EXPECT_EQ(team.options.dbPasswordFile, "/etc/pw");
  EXPECT_EQ(team.options.dbConnections, 16);
  EXPECT_EQ(team.options.dbStatementTimeoutSeconds, 2);
  const OptionsResult open = parseServiceOptions({"--listen", "0.0.0.0:8787", "--insecure-http"});
  ASSERT_EQ(open.error, "");
  EXPECT_TRUE(open.options.insecureHttp);
  // With TLS another machine's address needs no --insecure-http.
  const OptionsResult tls =
      parseServiceOptions({"--listen", "0.0.0.0:8787", "--tls-cert", "/etc/cert.pem", "--tls-key=/etc/key.pem"});
  ASSERT_EQ(tls.error, "");
  EXPECT_EQ(tls.options.tlsCertFile, "/etc/cert.pem");
  EXPECT_EQ(tls.options.tlsKeyFile, "/etc/key.pem");
  // TLS lifts the refusal without switching this flag on, so the flag still tells whether plain
  // HTTP was asked for explicitly.
  EXPECT_FALSE(tls.options.insecureHttp);
  // Identity providers beside the keys, and the page signing in with the first.
  const OptionsResult oauth = parseServiceOptions(
      {"--oauth-issuer", "https://id.example.com/realms/team", "--oauth-issuer=https://login.example.org",
       "--oauth-resource", "https://memory.example.com/mcp", "--oauth-member-claim", "email", "--oauth-add-members",
       "--oauth-ca-file", "/etc/idp-ca.pem", "--oidc-client-id", "tolv-page", "--oidc-client-secret-file", "/etc/s"});
  ASSERT_EQ(oauth.error, "");
  // Like the replicas, repeated issuers are collected in order. The order carries meaning, since
  // the page signs in with the first.
  EXPECT_EQ(oauth.options.oauthIssuers,
            (std::vector<std::string>{"https://id.example.com/realms/team", "https://login.example.org"}));
  EXPECT_EQ(oauth.options.oauthResource, "https://memory.example.com/mcp");
  EXPECT_EQ(oauth.options.oauthMemberClaim, "email");
  EXPECT_TRUE(oauth.options.oauthAddMembers);
  EXPECT_EQ(oauth.options.oauthCaFile, "/etc/idp-ca.pem");
  EXPECT_EQ(oauth.options.oidcClientId, "tolv-page");
  EXPECT_EQ(oauth.options.oidcClientSecretFile, "/etc/s");
  // The member claim has its default even when no issuer is configured; reading it needs no
  // --oauth-issuer.
  EXPECT_EQ(parseServiceOptions({}).options.oauthMemberClaim, "sub");
  EXPECT_EQ(parseServiceOptions({"--oauth-issuer", "https://id.test", "--oauth-resource", "http://127.0.0.1:8787"}).error,
            "")
      << "plain HTTP for a resource on a loopback address";
}

// Each case pins the whole message, not just the fact of a refusal, so rewording an error in the
// parser means changing its row here. The rows sit at the edges of the rules: port 65536 is one
// above the highest, and "::1:8787" lacks the brackets that would tell address from port.
TEST(ParseServiceOptions, RefusesBadCommandLines) {
  static const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{"--port", "1"}, "unknown option --port"},
      {{"-listen", "x"}, "unexpected argument \"-listen\""},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "8787"}, "--listen wants HOST:PORT (port 0 to 65535), got \"8787\""},
      {{"--listen", "127.0.0.1:65536"}, "--listen wants HOST:PORT (port 0 to 65535), got \"127.0.0.1:65536\""},
      {{"--listen", ":8787"}, "--listen wants HOST:PORT (port 0 to 65535), got \":8787\""},
      {{"--listen", "::1:8787"}, "--listen wants HOST:PORT (port 0 to 65535), got \"::1:8787\""},
      {{"--db="}, "--db needs a path"},
      {{"--key-file="}, "--key-file needs a path"},
      {{"--db-password-file="}, "--db-password-file needs a path"},
      {{"--db-read", "/var/lib/replica.db"}, "--db-read needs a PostgreSQL URI (postgresql://…)"},
      {{"--db-read"}, "--db-read needs a value"},
      {{"--db-connections", "0"}, "--db-connections must be a whole number from 1 to 1000"},
      {{"--db-statement-timeout", "x"}, "--db-statement-timeout must be a whole number from 1 to 3600"},
      {{"--base-path", "api"}, "--base-path must start with \"/\""},
      {{"--base-path", "/a?b"}, "--base-path may hold only printable ASCII without blanks, \"?\", \"#\" or \"%\""},
      {{"--help=yes"}, "--help takes no value"},
      {{"--list", "--type", "notes"},
       "--type must be one of architecture, convention, decision, bug, plan, research, observation"},
      {{"--list", "--limit", "0"}, "--limit must be a whole number from 1 to 1000"},
      {{"--project", "shop"}, "--project, --type and --limit go with --list or --search"},
      {{"--oauth-issuer", "http://id.test"}, "--oauth-issuer wants the provider's https:// issuer URL, got \"http://id.test\""},
      {{"--oauth-issuer", "https://"}, "--oauth-issuer wants the provider's https:// issuer URL, got \"https://\""},
      {{"--oauth-issuer", "https://id.test"}, "--oauth-issuer needs --oauth-resource, this service's URL as clients reach it (the tokens' audience)"},
      {{"--oauth-resource", "https://memory.test"}, "the --oauth-… and --oidc-… options go with --oauth-issuer"},
      {{"--oidc-client-id", "page"}, "the --oauth-… and --oidc-… options go with --oauth-issuer"},
      {{"--oauth-issuer", "https://id.test", "--oauth-resource", "http://memory.test"},
       "--oauth-resource wants this service's https:// URL (http:// on a loopback address), as clients reach it, without a"
       " query or fragment; got \"http://memory.test\""},
      {{"--oauth-issuer", "https://id.test", "--oauth-resource", "https://memory.test/#x"},
       "--oauth-resource wants this service's https:// URL (http:// on a loopback address), as clients reach it, without a"
       " query or fragment; got \"https://memory.test/#x\""},
      {{"--oauth-issuer", "https://id.test", "--oauth-resource", "https://m.test", "--no-key"},
       "--no-key serves everyone as the owner: it cannot go with --oauth-issuer"},
      {{"--oauth-issuer", "https://id.test", "--oauth-resource", "https://m.test", "--oidc-client-secret-file", "/s"},
       "--oidc-client-secret-file goes with --oidc-client-id"},
      {{"--oauth-member-claim="}, "--oauth-member-claim needs a value"},
  };
  for (const auto& c : kCases) {
    // The expected message labels a failure because many rows share their first argument, such as
    // --listen or --oauth-issuer.
    SCOPED_TRACE(c.error);
    // EXPECT lets the loop go on, so one run reports each row that differs.
    EXPECT_EQ(parseServiceOptions(c.args).error, c.error);
  }
}

TEST(ListenAddress, FormatsAndRecognisesLoopback) {
  EXPECT_EQ(formatListenAddress("127.0.0.1", 8787), "127.0.0.1:8787");
  // An IPv6 host needs brackets, or the colon before the port would read as part of the address:
  // "::1" and 80 give "[::1]:80".
  EXPECT_EQ(formatListenAddress("::1", 80), "[::1]:80");
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  // The wildcard address accepts connections from other machines, so it must not count as
  // loopback, though it is reachable locally too.
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(isLoopbackHost("192.168.1.10"));
  // Names that only look like loopback addresses may resolve anywhere.
  EXPECT_FALSE(isLoopbackHost("127.0.0.1.example"));
  // A test for the prefix "127." would accept this name; the rest has to be a numeric address as
  // well.
  EXPECT_FALSE(isLoopbackHost("127.attacker"));
  // This is the IPv4 wildcard written as an IPv4-mapped IPv6 address, so it gets the same answer
  // as 0.0.0.0.
  EXPECT_FALSE(isLoopbackHost("::ffff:0.0.0.0"));
}

TEST(ParseServiceOptions, ServerSettingsAndModes) {
  const OptionsResult parsed = parseServiceOptions({"--sync=normal", "--header-timeout", "3", "--idle-timeout=7",
                                                    "--max-connections", "50", "--workers", "4", "--recall-chars",
                                                    "100", "--allow-host", "memory.lan", "--allow-host=b.lan",
                                                    "--secrets", "refuse"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.sync, SyncSetting::normal);
  EXPECT_EQ(parsed.options.secrets, SecretPolicy::refuse);
  EXPECT_EQ(parseServiceOptions({}).options.secrets, SecretPolicy::mask) << "masked unless said otherwise";
  EXPECT_EQ(parsed.options.headerTimeoutSeconds, 3);
  EXPECT_EQ(parsed.options.idleTimeoutSeconds, 7);
  EXPECT_EQ(parsed.options.maxConnections, 50);
  EXPECT_EQ(parsed.options.workers, 4);
  EXPECT_EQ(parsed.options.recallChars, 100);
  // Repeated --allow-host values add up in command line order, whichever spelling is used.
  EXPECT_EQ(parsed.options.allowedHosts, (std::vector<std::string>{"memory.lan", "b.lan"}));

  // --search takes the same filters as --list. Its query is one argument, so the blank in "rate
  // cache" is kept.
  const OptionsResult search = parseServiceOptions({"--search", "rate cache", "--project", "shop", "--limit", "3"});
  ASSERT_EQ(search.error, "");
  EXPECT_EQ(search.options.search, std::optional<std::string>("rate cache"));
  EXPECT_TRUE(parseServiceOptions({"--stdio", "--db", "x.db"}).options.stdio);
  // --no-key depends on the host alone: any port will do, including 0, as long as the address is
  // loopback.
  EXPECT_TRUE(parseServiceOptions({"--no-key", "--listen", "127.0.0.1:0"}).options.noKey);

  static const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{"--sync", "off"}, "--sync must be full or normal"},
      {{"--secrets", "hide"}, "--secrets must be mask, refuse or off"},
      {{"--header-timeout", "0"}, "--header-timeout must be a whole number from 1 to 3600"},
      {{"--limit", "1001", "--list"}, "--limit must be a whole number from 1 to 1000"},
      {{"--list", "--search", "x"}, "--list and --search cannot be combined"},
      {{"--no-key", "--listen", "0.0.0.0:8787"}, "--no-key is allowed only on a loopback address"},
      {{"--no-key", "--listen", "127.0.0.1.example:8787"}, "--no-key is allowed only on a loopback address"},
      {{"backup"}, "backup needs a FILE"},
      {{"restore", "--db", "x"}, "restore needs a FILE"},
      {{"backup", "copy.db", "--db", "postgresql://db.lan/memories"}, kBackupIsForSqlite},
      {{"restore", "copy.db", "--db", "postgres:///memories"}, kBackupIsForSqlite},
      {{"--listen", "0.0.0.0:8787"},
       "--listen 0.0.0.0:8787 is not a loopback address, and plain HTTP would carry the keys in the clear: give"
       " --tls-cert and --tls-key, listen on 127.0.0.1 behind a reverse proxy with TLS, or give --insecure-http"},
      {{"--tls-cert", "cert.pem"}, "--tls-cert and --tls-key go together"},
      {{"--listen", "0.0.0.0:8787", "--tls-key", "key.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert="}, "--tls-cert needs a path"},
      {{"--tls-key", ""}, "--tls-key needs a path"},
      {{"--listen", "[::]:8787", "--insecure-http=1"}, "--insecure-http takes no value"},
      {{"--stdio=yes"}, "--stdio takes no value"},
      {{"--allow-host", ""}, "--allow-host needs a host name"},
  };
  for (const auto& c : kCases) {
    // The label is the first argument, so each row needs at least one; an empty list would be read
    // out of bounds here.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(parseServiceOptions(c.args).error, c.error);
  }
}

TEST(DefaultDatabasePath, FollowsTheDataFolderConvention) {
  // The first argument is the data folder, the second the home folder. An absolute data folder
  // wins and home is not used.
  EXPECT_EQ(defaultDatabasePath("/x/data", "/home/ann"), "/x/data/tolv-memory-service/memories.db");
  // A relative data folder is ignored, as the XDG base directory convention asks, and the path
  // falls back to .local/share under home, just as when the folder is null.
  EXPECT_EQ(defaultDatabasePath("relative", "/home/ann"), "/home/ann/.local/share/tolv-memory-service/memories.db");
  EXPECT_EQ(defaultDatabasePath(nullptr, "/home/ann"), "/home/ann/.local/share/tolv-memory-service/memories.db");
  // With neither folder usable the result is a bare file name, relative to the working directory.
  // An empty home counts as missing; otherwise the path would start at "/.local/share".
  EXPECT_EQ(defaultDatabasePath(nullptr, ""), "tolv-memory.db");
  // Both pointers may be null, so they have to be tested before they are read as strings.
  EXPECT_EQ(defaultDatabasePath(nullptr, nullptr), "tolv-memory.db");
}

}  // namespace
}  // namespace service
