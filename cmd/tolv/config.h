// What `tolv` is configured with, and where it comes from: the settings file, then the
// environment (the plugin's options arrive as CLAUDE_PLUGIN_OPTION_*), then the command line,
// each later one winning. A key is read from a key file or the environment, never from the
// command line, and never printed.
//
//   $XDG_CONFIG_HOME/tolv/config (or ~/.config/tolv/config): lines "name = value", "#" comments
//     url           the service's address (http://127.0.0.1:8787, or its REST base …/api/v1/mcp);
//                   unset: the per-user database file, directly
//     key_file      a file holding the key (readable by its owner only)
//     db            the database file when no url is set (default: the service's own default file)
//     server        the server memories are stored for (tolv-seed's default: dunmere-agent)
//     brief_chars, recall_count, recall_chars, min_score, deadline_ms   the hooks' budgets
//   TOLV_URL, TOLV_KEY_FILE, TOLV_KEY, TOLV_DB, TOLV_SERVER, TOLV_BRIEF_CHARS, TOLV_RECALL_COUNT,
//   TOLV_RECALL_CHARS, TOLV_MIN_SCORE, TOLV_HOOK_DEADLINE_MS; CLAUDE_PLUGIN_OPTION_SERVICE_URL
//   and CLAUDE_PLUGIN_OPTION_KEY_FILE (the plugin's options)
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tolv {

/// The environment as tolv reads it (a function, so that tests hand in their own).
using Environment = std::function<const char*(const char* name)>;

/// The process's own environment.
Environment processEnvironment();

struct Config {
  std::string base;     // the REST base (…/api/v1/mcp); empty: the database file directly
  std::string origin;   // scheme://host[:port] of `base`: where /mcp is
  std::string key;      // the bearer key; empty: none (a service with --no-key)
  std::string db;       // the database file of the direct mode
  std::string server = "dunmere-agent";
  std::string home;
  std::string codeRoot;  // HOME/Code, where tolv-seed looks for plans and CLAUDE.md files
  std::string stateDir;  // $XDG_STATE_HOME/tolv or ~/.local/state/tolv: the hooks' log and mirror state
  std::size_t briefChars = 4000;
  int recallCount = 3;
  std::size_t recallChars = 2000;
  double minScore = 0.3;  // the relevance a recalled memory needs for a hook to put it before the assistant
  int deadlineMs = 1500;
  bool json = false;  // --json: answers for scripts
  // Who sees what it remembers and mirrors over HTTP: "default" (the member's own default, set
  // with PATCH /me or by the owner), "private" or "shared" (setting scope, TOLV_SCOPE).
  std::string scope = "default";

  /// Where the service is, as messages name it (no key, no password in a URL).
  std::string target() const;
};

struct ConfigResult {
  Config config;
  std::string error;  // empty when usable; never holds the key
};

/// The settings from the settings file, `env` and `flags` (name to value: url, key_file, db).
ConfigResult loadConfig(const Environment& env, const std::vector<std::pair<std::string, std::string>>& flags);

/// Makes `folder` and the folders above it that are missing (0700); false when it cannot.
bool makeFolders(const std::string& folder);

/// The per-user database file the service itself opens by default.
std::string defaultDatabaseFile(const Environment& env);

}  // namespace tolv
