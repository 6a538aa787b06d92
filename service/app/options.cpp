// Command-line parsing for tolv-memory-service.
#include "service/app/options.h"

#include "service/app/service_routes.h"
#include "service/mcp/protocol.h"
#include "service/mcp/tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "service/core/memory.h"

namespace service {

namespace {

// owner/name as the model hub spells it: letters, digits, '.', '_' and '-' on each side.
bool isHubModelName(const std::string& name) {
  // Exactly one slash may stand in the name, with text on both sides: "owner/name" passes, while
  // "name", "/name", "owner/" and "a/b/c" do not.
  const auto slash = name.find('/');
  // The test for npos comes first because the later ones do arithmetic on the position. ".." is
  // refused anywhere, even inside a side such as "a..b/c", so no name can hold a step to a parent
  // folder. An empty name fails here too, having no slash.
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size() || name.size() > 200 ||
      name.find('/', slash + 1) != std::string::npos || name.find("..") != std::string::npos) {
    return false;
  }
  // The slash is in the accepted set only because the test above has already limited it to one.
  // The ranges are spelled out instead of using isalnum, whose answer depends on the locale.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Reads the whole text as a decimal number within low to high, both included. `out` is written
// only on success, so a failed parse leaves the caller's default as it was.
bool parseNumber(const std::string& text, int low, int high, int& out) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no blanks and takes no "+", so " 5" and "+5" fail. "12x" parses as 12 but
  // leaves ptr before the end, and a number too large for int sets ec. Each of these is a plain
  // refusal, never a cut or clamped value.
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return false;
  out = value;
  return true;
}

// Brings the path into the form ServiceOptions::basePath promises, editing it in place, and
// returns the error message, or an empty string when the path is fine. "/api/v1/" becomes
// "/api/v1"; "/" and "" both end as "".
std::string checkBasePath(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above stops at one character, so a path of slashes alone arrives here as "/". It is
  // emptied because the route paths appended to the base begin with their own slash.
  if (path == "/") path.clear();
  if (!path.empty() && path.front() != '/') return "--base-path must start with \"/\"";
  for (const char c : path) {
    // Plain char may be signed; as unsigned, the bytes of a UTF-8 sequence read 0x80 to 0xff on
    // every platform and fall to the upper bound below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#' || c == '%') {
      return "--base-path may hold only printable ASCII without blanks, \"?\", \"#\" or \"%\"";
    }
  }
  return {};
}

// An absolute https:// URL with a host and no query or fragment; with `loopbackHttp`, http:// to
// a loopback host too.
bool isWebUrl(const std::string& url, bool loopbackHttp) {
  const bool https = url.starts_with("https://");
  if (!https && !(loopbackHttp && url.starts_with("http://"))) return false;
  const std::string rest = url.substr(https ? 8 : 7);
  const std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || url.find_first_of("?# ") != std::string::npos || authority.find('@') != std::string::npos) {
    return false;
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  // An https URL may name any host; only plain http has to go through the loopback test below.
  if (https) return true;
  std::string host = authority;
  if (host.starts_with("[")) {
    // For "[::1]:8787" the closing bracket is at 4, so three characters from position 1 give
    // "::1", the bare form isLoopbackHost expects.
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return isLoopbackHost(host);
}

}  // namespace

// Both branches only split the text into host and port; the shared test at the end judges the
// parts. Whether the host exists or can be bound is not looked at here.
std::optional<ListenAddress> parseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    // The bracket and colon are searched as a pair, so the colons inside the address do not
    // matter. In "[::1]:8787" the pair is at 4: the host is "::1" and the port starts at 6.
    // "[::1]" without a port is refused.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    address.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon makes a bare IPv6 address visible: "::1:80" leaves the host
    // "::1", which still holds a colon and is refused below, as nobody could tell where its port
    // begins.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (address.host.empty() || !parseNumber(portText, 0, 65535, address.port)) return std::nullopt;
  return address;
}

// The reverse of parseListenAddress: host "::1" and port 8787 give "[::1]:8787", which parses back
// to the same two parts. A colon is enough to recognise IPv6, since no host name or IPv4 address
// contains one.
std::string formatListenAddress(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // An address, not a name that merely starts like one ("127.0.0.1.example" may resolve anywhere).
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // inet_pton wants the address without brackets, which is why the callers strip them first. Only
  // ::1 counts; a host that is neither form of address ends here as false.
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Only computes the path: nothing is created or opened. The values are passed in rather than read
// from the environment, so the result depends on the arguments alone.
std::string defaultDatabasePath(const char* xdgDataHome, const char* home) {
  // Starts with a slash because it is appended directly to a folder: "/home/u" gives
  // "/home/u/.local/share/tolv-memory-service/memories.db".
  constexpr const char* kFile = "/tolv-memory-service/memories.db";
  // The null test must come before the look at the first character. An empty or relative value
  // fails that look and counts as unset.
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return std::string(xdgDataHome) + kFile;
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share" + kFile;
  return "tolv-memory.db";
}

// Works in two steps: the loop checks each option by itself and stores it, then the chain at the
// end checks how the options fit together. The first error found is returned at once, with the
// options filled only up to that point, so a caller must look at `error` before using them. No
// file or environment variable is read here.
OptionsResult parseServiceOptions(const std::vector<std::string>& args) {
  OptionsResult result;
  ServiceOptions& o = result.options;
  // Remembers that --project, --type or --limit was given. The stored values alone could not tell,
  // because "--limit" with the default number leaves listLimit unchanged.
  bool filterGiven = false;
  std::size_t first = 0;
  // "backup FILE" and "restore FILE" come first; the options (--db) follow.
  if (!args.empty() && (args[0] == "backup" || args[0] == "restore")) {
    // rfind with position 0 is a prefix test. It keeps "backup --db x" from taking "--db" as the
    // FILE; a file whose name really begins that way can be written "./--name".
    if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
      result.error = args[0] + " needs a FILE";
      return result;
    }
    (args[0] == "backup" ? o.backupTo : o.restoreFrom) = args[1];
    // Skips the command and its FILE, which the loop would otherwise refuse as unexpected
    // arguments.
    first = 2;
  }
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string name = args[i];
    // Empty optional and empty string differ: "--db" has no value yet, while "--db=" has one that
    // is empty. The tests for empty values below exist for the second case.
    std::optional<std::string> value;
    if (name.rfind("--", 0) != 0) {
      result.error = "unexpected argument \"" + name + "\"";
      return result;
    }
    // Cuts at the first "=", so the value may contain more of them: "--search=a=b" gives the name
    // "--search" and the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Prefers the value after "=", else consumes the next argument and moves `i` past it, so that
    // the loop does not read it again as an option. That argument is taken as it stands, even with
    // leading dashes: "--search --x" searches for "--x". Returns false when the arguments have run
    // out.
    const auto takeValue = [&]() -> bool {
      if (value) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // Maps an option without a value to its field. Null means that the name takes a value or is
    // unknown, which the code below sorts out. A new switch needs only its field and a row here,
    // plus its line in serviceUsage.
    bool* flag = name == "--help"            ? &o.help
                 : name == "--version"       ? &o.version
                 : name == "--list"          ? &o.list
                 : name == "--stdio"         ? &o.stdio
                 : name == "--no-key"        ? &o.noKey
                 : name == "--insecure-http" ? &o.insecureHttp
                 : name == "--oauth-add-members" ? &o.oauthAddMembers
                                             : nullptr;
    if (flag != nullptr) {
      // "--list=no" is an error rather than being read as true, and the word after a plain
      // "--list" is left for the next round.
      if (value) {
        result.error = name + " takes no value";
        return result;
      }
      *flag = true;
      continue;
    }
    // Options that take a whole number: name, where it goes, its range.
    struct NumberOption {
      const char* name;
      // Points into the options being filled, so a successful parse stores the number without a
      // branch per option.
      int* target;
      // Both bounds are inclusive, and they also appear in the error message.
      int low;
      int high;
    };
    // Built inside the loop because its rows hold addresses in this call's result. For --limit the
    // upper bound is also the default of listLimit, so the option can only lower it.
    const NumberOption numbers[] = {
        {"--limit", &o.listLimit, 1, limits::kListMax.number()},
        {"--header-timeout", &o.headerTimeoutSeconds, 1, 3600},
        {"--idle-timeout", &o.idleTimeoutSeconds, 1, 86400},
        {"--max-connections", &o.maxConnections, 1, 1000000},
        {"--workers", &o.workers, 1, 1024},
        {"--recall-chars", &o.recallChars, 1, 1 << 20},
        {"--db-connections", &o.dbConnections, 1, 1000},
        {"--db-statement-timeout", &o.dbStatementTimeoutSeconds, 1, 3600},
        {"--embedding-threads", &o.embeddingThreads, 1, 1024},
    };
    const NumberOption* number = nullptr;
    for (const auto& candidate : numbers) {
      if (name == candidate.name) number = &candidate;
    }
    // Names are checked before a value is taken, so a misspelt last option is reported as unknown,
    // not as lacking a value. A new option with a value must be added here and get its own branch
    // below: a name listed here without a branch would end in the last else and be stored as an
    // allowed host.
    if (number == nullptr && name != "--listen" && name != "--db" && name != "--base-path" && name != "--key-file" &&
        name != "--project" && name != "--type" && name != "--search" && name != "--sync" && name != "--secrets" && name != "--allow-host" && name != "--log-format" &&
        name != "--import-scope" &&
        name != "--db-password-file" && name != "--db-read" && name != "--tls-cert" && name != "--tls-key" &&
        name != "--oauth-issuer" && name != "--oauth-resource" && name != "--oauth-member-claim" &&
        name != "--oauth-ca-file" && name != "--oidc-client-id" && name != "--oidc-client-secret-file" &&
        name != "--embedding-model" && name != "--embedding-model-dir" && name != "--reranker" &&
        name != "--reranker-dir") {
      result.error = "unknown option " + name;
      return result;
    }
    if (!takeValue()) {
      result.error = name + " needs a value";
      return result;
    }
    if (number != nullptr) {
      // Nothing is clamped: "--workers 0" ends with "--workers must be a whole number from 1 to
      // 1024".
      if (!parseNumber(*value, number->low, number->high, *number->target)) {
        result.error = name + " must be a whole number from " + std::to_string(number->low) + " to " +
                       std::to_string(number->high);
        return result;
      }
      // Of the numbers only --limit is a filter, recognised by the field its row points to.
      if (number->target == &o.listLimit) filterGiven = true;
    } else if (name == "--listen") {
      const auto address = parseListenAddress(*value);
      if (!address) {
        result.error = "--listen wants HOST:PORT (port 0 to 65535), got \"" + *value + "\"";
        return result;
      }
      o.listen = *address;
    } else if (name == "--db") {
      // An empty `db` means the default path, so an explicit "--db=" must not be stored as if the
      // option had been left out.
      if (value->empty()) {
        result.error = "--db needs a path";
        return result;
      }
      // A repeated option of this kind overwrites the earlier value, so the last one counts;
      // --db-read, --oauth-issuer and --allow-host collect theirs in lists instead.
      o.db = *value;
    } else if (name == "--db-read") {
      if (!isPostgresUri(*value)) {
        result.error = "--db-read needs a PostgreSQL URI (postgresql://…)";
        return result;
      }
      o.dbReadReplicas.push_back(*value);
    } else if (name == "--db-password-file") {
      if (value->empty()) {
        result.error = "--db-password-file needs a path";
        return result;
      }
      o.dbPasswordFile = *value;
    } else if (name == "--tls-cert" || name == "--tls-key") {
      if (value->empty()) {
        result.error = name + " needs a path";
        return result;
      }
      (name == "--tls-cert" ? o.tlsCertFile : o.tlsKeyFile) = *value;
    } else if (name == "--oauth-issuer") {
      if (!isWebUrl(*value, false)) {
        result.error = "--oauth-issuer wants the provider's https:// issuer URL, got \"" + *value + "\"";
        return result;
      }
      // Appended in the order given, which matters because the first issuer is the one the page
      // signs in with.
      o.oauthIssuers.push_back(*value);
    } else if (name == "--oauth-resource") {
      if (!isWebUrl(*value, true)) {
        result.error = "--oauth-resource wants this service's https:// URL (http:// on a loopback address), as"
                       " clients reach it, without a query or fragment; got \"" + *value + "\"";
        return result;
      }
      o.oauthResource = *value;
    } else if (name == "--oauth-member-claim" || name == "--oidc-client-id") {
      // Emptiness has to be caught here: an empty client id means "not given" to the checks after
      // the loop.
      if (value->empty()) {
        result.error = name + " needs a value";
        return result;
      }
      (name == "--oidc-client-id" ? o.oidcClientId : o.oauthMemberClaim) = *value;
    } else if (name == "--oauth-ca-file" || name == "--oidc-client-secret-file") {
      if (value->empty()) {
        result.error = name + " needs a path";
        return result;
      }
      (name == "--oauth-ca-file" ? o.oauthCaFile : o.oidcClientSecretFile) = *value;
    } else if (name == "--embedding-model" || name == "--reranker") {
      // "default" is tested apart because it has no slash and would fail as a hub name. An empty
      // value fails for the same reason, so it needs no test of its own.
      if (*value != "default" && !isHubModelName(*value)) {
        result.error = name + " wants a model's name on the hub (owner/name) or \"default\", got \"" + *value + "\"";
        return result;
      }
      (name == "--embedding-model" ? o.embeddingModel : o.reranker) = *value;
    } else if (name == "--embedding-model-dir" || name == "--reranker-dir") {
      // An empty folder would look like an option not given, and the check against the matching
      // model name after the loop would miss it.
      if (value->empty()) {
        result.error = name + " needs a folder";
        return result;
      }
      (name == "--embedding-model-dir" ? o.embeddingModelDir : o.rerankerDir) = *value;
    } else if (name == "--base-path") {
      // Stored first because checkBasePath normalises the string in place; the field then holds
      // the trimmed path.
      o.basePath = *value;
      // The returned message goes straight into `error`; when it is empty the path was accepted
      // and the loop goes on with `error` still empty.
      if (result.error = checkBasePath(o.basePath); !result.error.empty()) return result;
    } else if (name == "--key-file") {
      if (value->empty()) {
        result.error = "--key-file needs a path";
        return result;
      }
      o.keyFile = *value;
    } else if (name == "--project") {
      // An empty name is kept as a present but empty optional, which is not the same as no
      // --project at all.
      o.listProject = *value;
      filterGiven = true;
    } else if (name == "--type") {
      if (!isMemoryType(*value)) {
        result.error = "--type must be one of " + memoryTypeList();
        return result;
      }
      o.listType = *value;
      filterGiven = true;
    } else if (name == "--search") {
      // Later tests of `o.search` ask whether the option was given, not whether the text is
      // non-empty: "--search=" still selects the search.
      o.search = *value;
    } else if (name == "--sync") {
      // Only the two exact words get past this, so the choice below can treat whatever is not
      // "full" as "normal".
      if (*value != "full" && *value != "normal") {
        result.error = "--sync must be full or normal";
        return result;
      }
      o.sync = *value == "full" ? SyncSetting::full : SyncSetting::normal;
    } else if (name == "--log-format") {
      if (*value != "text" && *value != "json") {
        result.error = "--log-format must be text or json";
        return result;
      }
      o.logFormat = *value == "json" ? LogFormat::json : LogFormat::text;
    } else if (name == "--secrets") {
      // The words are known to parseSecretPolicy alone; the message below lists them by hand and
      // has to be kept in step with it.
      const std::optional<SecretPolicy> policy = parseSecretPolicy(*value);
      if (!policy) {
        result.error = "--secrets must be mask, refuse or off";
        return result;
      }
      o.secrets = *policy;
    } else if (name == "--import-scope") {
      const std::optional<ScopeRequest> scope = parseScopeRequest(*value);
      if (!scope) {
        result.error = "--import-scope must be shared, private or default";
        return result;
      }
      o.importScope = *scope;
    } else {
      // Only --allow-host gets here: the name check above has turned away unknown options, and
      // every other listed name has its own branch.
      if (value->empty()) {
        result.error = "--allow-host needs a host name";
        return result;
      }
      o.allowedHosts.push_back(*value);
    }
  }
  // The combinations are checked after the loop because options may come in any order. The chain
  // reports only the first rule broken, and some later rules rely on earlier ones having held.
  if ((!o.backupTo.empty() || !o.restoreFrom.empty()) && isPostgresUri(o.db)) {
    result.error = kBackupIsForSqlite;
  } else if (o.list && o.search) {
    result.error = "--list and --search cannot be combined";
  } else if (!o.list && !o.search && filterGiven) {
    // Refused rather than ignored, since a filter has no effect on a running service.
    result.error = "--project, --type and --limit go with --list or --search";
  } else if (o.noKey && !isLoopbackHost(o.listen.host)) {
    result.error = "--no-key is allowed only on a loopback address";
  } else if (o.oauthIssuers.empty() && (!o.oauthResource.empty() || o.oauthAddMembers || !o.oauthCaFile.empty() ||
                                        o.oauthMemberClaim != "sub" || !o.oidcClientId.empty())) {
    // The member claim is compared with its default, so an explicit "sub" counts as not given.
    result.error = "the --oauth-… and --oidc-… options go with --oauth-issuer";
  } else if (!o.oauthIssuers.empty() && o.oauthResource.empty()) {
    // From here on an issuer and its resource are known to come together or not at all.
    result.error = "--oauth-issuer needs --oauth-resource, this service's URL as clients reach it (the tokens' audience)";
  } else if (!o.oauthIssuers.empty() && o.noKey) {
    result.error = "--no-key serves everyone as the owner: it cannot go with --oauth-issuer";
  } else if (!o.oidcClientSecretFile.empty() && o.oidcClientId.empty()) {
    // The rule before last covers a client id without an issuer; this one covers a secret without
    // a client id, so a secret file needs both in the end.
    result.error = "--oidc-client-secret-file goes with --oidc-client-id";
  } else if (!o.embeddingModel.empty() && !o.embeddingModelDir.empty()) {
    result.error = "--embedding-model and --embedding-model-dir cannot be combined";
  } else if (!o.reranker.empty() && !o.rerankerDir.empty()) {
    result.error = "--reranker and --reranker-dir cannot be combined";
  } else if (o.tlsCertFile.empty() != o.tlsKeyFile.empty()) {
    // Comparing the two empty() results with != is true exactly when one file is given and the
    // other is not.
    result.error = "--tls-cert and --tls-key go together";
  } else if (!isLoopbackHost(o.listen.host) && !o.insecureHttp && o.tlsCertFile.empty() && !o.list && !o.search &&
             !o.stdio) {
    result.error = "--listen " + formatListenAddress(o.listen.host, o.listen.port) +
                   " is not a loopback address, and plain HTTP would carry the keys in the clear: give --tls-cert"
                   " and --tls-key, listen on 127.0.0.1 behind a reverse proxy with TLS, or give --insecure-http";
  }
  return result;
}

namespace {

// The routes of the one route table and the tools of the one tool table, as --help lists them.
std::string routeListing() {
  // Built only to read its table, so that --help follows the routes as the service defines them.
  // The base path is the literal text "{base}", explained in the last sentence of the listing.
  const ServiceRoutes routes({nullptr, "", false, "{base}", {}, 0});
  std::string text;
  for (const Route& route : routes.table().routes()) {
    // The page's own routes, and the REST routes behind its session: one line below.
    if (route.summary.empty() || route.family->name == "page") continue;
    std::string methods;
    for (const auto& method : route.methods) methods += (methods.empty() ? "" : " ") + method;
    std::string path = route.path;
    // A path ending in a slash is followed by an id in real requests, so "/memories/" is printed
    // as "/memories/ID".
    if (path.ends_with("/")) path += "ID";
    std::string line = "  " + methods;
    // Pads to column 9, where the path starts: "  GET" has 5 characters and gets 4 blanks. The max
    // keeps at least one blank when the methods are longer, since a plain resize to 9 would cut
    // them: "  GET POST" has 10 and grows to 11.
    line.resize(std::max<std::size_t>(line.size() + 1, 9), ' ');
    line += path;
    // The same for the summary at column 33; a longer path pushes its summary to the right instead
    // of being cut.
    line.resize(std::max<std::size_t>(line.size() + 1, 33), ' ');
    text += line + route.summary + "\n";
  }
  // Written by hand, as the loop skips the page's routes. Its blanks follow the columns 9 and 33
  // used above and must change with them.
  text += "  GET    /                       the browser page (sign in with the key); /page/api/… serves\n"
          "                                 each route above to the signed-in page\n"
          "MCP tools:";
  for (const McpToolEntry& tool : mcpTools()) text += " " + std::string(tool.name);
  text += "\nEvery route but the page's own needs the header \"Authorization: Bearer KEY\", the owner's key\n"
          "or a member's, or with --oauth-issuer an access token of that provider (scopes memories:read\n"
          "and memories:write) ({base} is --base-path).\n";
  return text;
}

}  // namespace

// Ends with its own newline, so it can be printed as it is. The number comes from
// kMcpServerVersion and is changed there.
std::string serviceVersionLine() { return std::string("tolv-memory-service ") + kMcpServerVersion + "\n"; }

std::string serviceUsage() {
  // Turns a limit into text, so that the defaults shown come from the same constants that
  // initialise ServiceOptions.
  const auto n = [](const Limit& limit) { return std::to_string(limit.value); };
  // Adjacent literals merge into one, and adding routeListing() makes the sum a std::string, to
  // which further literals can be added. Two bare literals cannot be joined with "+", so each plus
  // needs a std::string on one side.
  return "Usage: tolv-memory-service [--listen HOST:PORT] [--db PATH] [--base-path PATH] [--key-file FILE]\n"
         "                           [--tls-cert FILE --tls-key FILE] [OPTION...]\n"
         "       tolv-memory-service --stdio [--db PATH]\n"
         "       tolv-memory-service --list [--db PATH] [--project NAME] [--type TYPE] [--limit N]\n"
         "       tolv-memory-service --search QUERY [--db PATH] [--project NAME] [--type TYPE] [--limit N]\n"
         "       tolv-memory-service backup FILE [--db PATH]    copy the database into the new FILE, also while\n"
         "                                                       the service runs (SQLite; PostgreSQL: pg_dump)\n"
         "       tolv-memory-service restore FILE [--db PATH]   put the backup FILE in place of the database;\n"
         "                                                       only with the service stopped\n"
         "       tolv-memory-service members add NAME | list | remove NAME | scope NAME SCOPE [--db PATH]\n"
         "\n"
         "A memory service for tolv-seed and for AI assistants. It stores memories in SQLite (or,\n"
         "for a team, PostgreSQL) and serves them over a REST API, over MCP (Streamable HTTP at\n"
         "/mcp, or standard input and output with --stdio) and as a browser page.\n"
         "\n" +
         routeListing() +
         "\n"
         "Options:\n"
         "  --listen HOST:PORT    address to listen on (default 127.0.0.1:8787; port 0 picks a free\n"
         "                        port). The first line on standard output is \"listening on HOST:PORT\".\n"
         "  --db PATH             SQLite database file, created when missing (default\n"
         "                        $XDG_DATA_HOME/tolv-memory-service/memories.db, or\n"
         "                        ~/.local/share/tolv-memory-service/memories.db; :memory: keeps nothing)\n"
         "  --db postgresql://…   a PostgreSQL database (libpq's URI, postgres://… too) instead of a file;\n"
         "                        many services may share it. No password in the URI: see the next option\n"
         "  --db-password-file FILE  PostgreSQL's password from FILE (readable by its owner only);\n"
         "                        without it libpq's PGPASSFILE or ~/.pgpass\n"
         "  --db-read URI         a hot standby of the PostgreSQL --db that serves reads (recall,\n"
         "                        listings, counts); may be repeated. Writes and members stay on --db\n"
         "  --db-connections N    PostgreSQL connections at most (default " +
         n(limits::kDbConnections) +
         ")\n"
         "  --db-statement-timeout S  seconds one PostgreSQL statement may take (default " +
         n(limits::kDbStatementTimeout) +
         ")\n"
         "  --base-path PATH      path before /tools/call and /memories (default /api/v1/mcp)\n"
         "  --key-file FILE       read the API key from FILE (readable by its owner only) instead of\n"
         "                        the environment variable TOLV_MEMORY_SERVICE_KEY\n"
         "  --no-key              serve without a key; allowed only on a loopback address\n"
         "  --tls-cert FILE       serve HTTPS (TLS 1.2 and 1.3) with the PEM certificate in FILE, the\n"
         "                        server's first, then any intermediate ones\n"
         "  --tls-key FILE        the certificate's PEM private key (not encrypted, readable by its\n"
         "                        owner only); goes with --tls-cert\n"
         "  --insecure-http       allow plain HTTP on an address other machines reach (refused\n"
         "                        without it or TLS: keys would cross the network in the clear)\n"
         "  --oauth-issuer URL    also accept the access tokens (JWTs) of this OAuth 2.1 / OpenID Connect\n"
         "                        provider, checked against its keys, fetched over HTTPS; may be repeated\n"
         "  --oauth-resource URL  this service's URL as its clients reach it (https://, or http:// on a\n"
         "                        loopback address): the audience tokens must name; goes with --oauth-issuer\n"
         "  --oauth-member-claim CLAIM  the claim of a token that names the member (default sub)\n"
         "  --oauth-add-members   make a member of anyone the provider issues a token for, when first\n"
         "                        seen (without it an admin adds them first: members add NAME)\n"
         "  --oauth-ca-file FILE  the CA certificates (PEM) the providers' certificates are checked\n"
         "                        against (default: SSL_CERT_FILE, else the system's)\n"
         "  --oidc-client-id ID   the page offers sign-in with the first --oauth-issuer, as this client\n"
         "  --oidc-client-secret-file FILE  that client's secret (readable by its owner only); without\n"
         "                        it the page signs in as a public client, with PKCE\n"
         "  --allow-host HOST     also accept HOST in the Host and Origin headers of every request\n"
         "                        (besides localhost, 127.0.0.1, [::1] and the listening address);\n"
         "                        may be repeated\n"
         "  --sync full|normal    full (default): a memory is on the disk before it is answered and\n"
         "                        survives a power loss; normal: it survives a crash of the service,\n"
         "                        and the last commits may be lost on a power loss\n"
         "  --secrets mask|refuse|off  credentials of known forms in a memory's text (keys, tokens,\n"
         "                        passwords): mask (default) stores them as [redacted: KIND] and says\n"
         "                        so; refuse stores nothing (400); off stores them as they are\n"
         "  --log-format text|json  one line on standard error per request: text (default) \"TIME METHOD\n"
         "                        PATH STATUS\"; json: an object with its route, latency, member,\n"
         "                        request id and client too (no key, token or body ever)\n"
         "  --import-scope shared|private|default  the scope of what tolv-seed's POSTs and an import\n"
         "                        store when they name none: shared (default), private (the one who\n"
         "                        sends it alone sees it) or default (each member's own default)\n"
         "  --header-timeout S    seconds a client has to send a request's line and headers (default " +
         n(limits::kHeaderTimeout) +
         ")\n"
         "  --idle-timeout S      seconds an idle connection stays open (default " +
         n(limits::kIdleTimeout) +
         ")\n"
         "  --max-connections N   open connections at most (default " +
         n(limits::kConnections) +
         ")\n"
         "  --workers N           threads that read and search, and as many that store (default " +
         n(limits::kWorkers) +
         ")\n"
         "  --recall-chars N      recall results carry at most N bytes of content (default " +
         n(limits::kRecallChars) +
         ")\n"
         "  --embedding-model NAME  recall by meaning as well as by words, with the sentence model NAME\n"
         "                        (owner/name, fetched from the model hub on first use into\n"
         "                        $XDG_CACHE_HOME/tolv-memory-service/models; $HF_ENDPOINT names another\n"
         "                        hub); \"default\" is sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2,\n"
         "                        which also finds a memory written in another language than the question.\n"
         "                        Without it (or the environment variable TOLV_MEMORY_SERVICE_EMBEDDING_MODEL):\n"
         "                        recall by words only\n"
         "  --embedding-model-dir DIR  the same from a folder of the model's files (config.json,\n"
         "                        tokenizer.json, model.safetensors): no network at all\n"
         "  --embedding-threads N threads that embed memories in the background (default: every core\n"
         "                        but one)\n"
         "  --reranker NAME       order the first 20 answers of a recall anew with the cross-encoder NAME\n"
         "                        (\"default\": cross-encoder/ms-marco-MiniLM-L6-v2); --reranker-dir DIR\n"
         "                        reads one from a folder\n"
         "  --stdio               speak MCP over standard input and output (no key; logs to\n"
         "                        standard error)\n"
         "  --list                print the stored memories of --db as a table and exit (no key needed)\n"
         "  --search QUERY        print the memories matching QUERY as a table, best first, and exit\n"
         "  --project NAME        with --list or --search: only memories of this project\n"
         "  --type TYPE           with --list or --search: only memories of this type\n"
         "  --limit N             with --list or --search: at most N memories, 1 to " +
         n(limits::kListMax) + " (default " + n(limits::kListMax) +
         ")\n"
         "  --help                print this help and exit\n"
         "  --version             print the version and exit\n"
         "\n"
         "Members (a key per person of a team; each memory records who stored it):\n"
         "  members add NAME      add NAME and print its new key, once (only a hash is kept)\n"
         "  members list          print the members, when each was added and their default scope\n"
         "  members scope NAME private|shared  the scope of what NAME remembers when a call names\n"
         "                        none (private until set; the member may set it too: PATCH /me)\n"
         "  members remove NAME   remove NAME; its key stops working at once, on every service\n"
         "\n"
         "One line per request goes to standard error (time, method, path, status; see --log-format).\n"
         "SIGINT or SIGTERM stops the service after the requests in progress.\n";
}

}  // namespace service
