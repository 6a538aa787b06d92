// The service's API key: where it comes from and how a presented key is checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// Name of the environment variable that may hold the key.
inline constexpr const char* kKeyEnvironmentVariable = "TOLV_MEMORY_SERVICE_KEY";

/// True when `a` and `b` hold the same bytes. The time taken depends on the length of `b`
/// (the secret) only, never on where the first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

/// True when `authorization` (an Authorization header value) is the scheme "Bearer" (any
/// letter case), one or more blanks, then exactly `key`.
bool bearerMatches(std::string_view authorization, std::string_view key);

/// Bits a key must hold at least (as generated ones do: `openssl rand -hex 24` holds 192).
inline constexpr int kMinKeyBits = 128;

/// An estimate of the bits of `key` against guessing: its length times the bits of the smallest
/// alphabet its characters come from (digits, hex, lower case and digits, letters and digits,
/// any printable), an alphabet of few distinct characters counted as small as it is, and a key
/// that repeats itself counted by its distinct runs of three characters.
double keyStrengthBits(std::string_view key);

/// A loaded key, or the reason there is none. The reason never contains the key.
struct KeyResult {
  std::string key;                // the first of `keys`
  std::vector<std::string> keys;  // every key given: one, or two during a rotation
  std::string error;              // empty when the keys are usable
};

/// Keys a key file may hold: the one in use, and during a rotation the next (or the last).
inline constexpr std::size_t kMaxKeysInFile = 2;

/// Reads the keys from `keyFile` when it is not empty, else takes `environmentValue` (the value
/// of TOLV_MEMORY_SERVICE_KEY, null when unset: one key). A key file must be a regular file that
/// neither its group nor others may access (opened without blocking, so a FIFO is refused rather
/// than waited on); it holds one key a line, at most kMaxKeysInFile, the last line end optional
/// ("\r\n" too). An empty key (an empty line), one that holds a control character, or one
/// weaker than kMinKeyBits is refused.
KeyResult loadKey(const char* environmentValue, const std::string& keyFile);

/// The content of a file that holds a secret, or the reason there is none (naming `what` and
/// the path, never the content).
struct PrivateFile {
  std::string text;
  std::string error;  // empty when `text` is the file's content
};

/// Reads `path`, which must be a regular file that neither its group nor others may access
/// (opened without blocking, so a FIFO is refused rather than waited on) and hold at most
/// `maxBytes`. `what` names the file in errors, e.g. "key file".
PrivateFile readPrivateFile(const std::string& path, const std::string& what, std::size_t maxBytes);

/// Takes TOLV_MEMORY_SERVICE_KEY out of the environment, its text overwritten where the
/// process was given it (so /proc/PID/environ no longer shows it). Call before any thread starts,
/// after loadKey has copied the key.
void forgetKeyEnvironment();

}  // namespace service
