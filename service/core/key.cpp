// Loading the API key and checking presented keys without leaking timing.
#include "service/core/key.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace service {

namespace {

// A key file larger than this is certainly not a key.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

std::string checkKeyText(const std::string& key, const std::string& origin) {
  if (key.empty()) return origin + " is empty";
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return origin + " holds a control character";
  }
  // A short key is found by trying: a four-digit one in about a second over the sign-in form.
  if (const double bits = keyStrengthBits(key); bits < kMinKeyBits) {
    return origin + " holds a key too weak to resist guessing (about " + std::to_string(static_cast<int>(bits)) +
           " bits; at least " + std::to_string(kMinKeyBits) + " are needed): make one with \"openssl rand -hex 24\"";
  }
  return {};
}

KeyResult readKeyFile(const std::string& path) {
  KeyResult result;
  PrivateFile file = readPrivateFile(path, "key file", kMaxKeyFileBytes);
  if (!file.error.empty()) {
    result.error = std::move(file.error);
    return result;
  }
  std::string& text = file.text;
  // One key a line; the last line end, as left by editors and `echo`, is not part of the key.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> keys;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    keys.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (keys.size() > kMaxKeysInFile) {
    result.error = "key file " + path + " holds more than " + std::to_string(kMaxKeysInFile) +
                   " lines: one key, or two while one replaces the other";
    return result;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string origin = keys.size() == 1 ? "key file " + path : "line " + std::to_string(i + 1) + " of key file " + path;
    if (keys[i].empty() && keys.size() > 1) {
      result.error = origin + " is empty";
      return result;
    }
    if (result.error = checkKeyText(keys[i], origin); !result.error.empty()) return result;
  }
  result.key = keys.front();
  result.keys = std::move(keys);
  return result;
}

}  // namespace

PrivateFile readPrivateFile(const std::string& path, const std::string& what, std::size_t maxBytes) {
  PrivateFile result;
  // Opened without waiting: a FIFO (or a device) given as the file is refused below rather
  // than waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = "cannot open " + what + " " + path + ": " + std::strerror(errno);
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    result.error = what + " " + path + " is not a regular file";
    return result;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    result.error = what + " " + path + " is accessible by group or others (run: chmod 600 " + path + ")";
    return result;
  }
  std::string& text = result.text;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > maxBytes) {
      result.error = what + " " + path + " is too large";
      break;
    }
  }
  explicit_bzero(buf, sizeof buf);
  close(fd);
  if (!result.error.empty()) {
    explicit_bzero(text.data(), text.size());
    text.clear();
  }
  return result;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Written by hand: the standard library has no comparison with data-independent timing.
  // The loop runs over the secret's length; bytes of `a` past its end compare against 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char left = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = static_cast<unsigned char>(diff | (left ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

bool bearerMatches(std::string_view authorization, std::string_view key) {
  constexpr std::string_view scheme = "bearer";
  if (key.empty() || authorization.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  std::size_t start = scheme.size();
  if (authorization[start] != ' ') return false;
  while (start < authorization.size() && authorization[start] == ' ') ++start;
  return constantTimeEquals(authorization.substr(start), key);
}

void forgetKeyEnvironment() {
  if (char* value = std::getenv(kKeyEnvironmentVariable)) {
    // The text lives in the block /proc/PID/environ shows, which unsetenv leaves as it was.
    std::memset(value, 0, std::strlen(value));
  }
  unsetenv(kKeyEnvironmentVariable);
}

double keyStrengthBits(std::string_view key) {
  bool lower = false, upper = false, hexLetter = true, other = false, urlSafe = true;
  std::set<char> distinct;
  for (const char c : key) {
    distinct.insert(c);
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'z') {
      lower = true;
      hexLetter = hexLetter && c <= 'f';
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
      hexLetter = hexLetter && c <= 'F';
    } else {
      other = true;
      urlSafe = urlSafe && (c == '-' || c == '_');
    }
  }
  // The smallest alphabet that holds every character of the key; a key of few distinct
  // characters is taken to be drawn from few.
  double alphabet = 95;
  if (!other || urlSafe) {
    if (!lower && !upper && !other) {
      alphabet = 10;
    } else if (hexLetter && !(lower && upper) && !other) {
      alphabet = 16;
    } else if (!(lower && upper)) {
      alphabet = 36 + (other ? 2 : 0);
    } else {
      alphabet = 64;
    }
  }
  alphabet = std::min(alphabet, std::max(2.0, 2.0 * static_cast<double>(distinct.size())));
  // A key that repeats itself holds no more than its distinct runs of three tell (a random key
  // has nearly as many as it has characters).
  std::set<std::string_view> runs;
  for (std::size_t i = 0; i + 2 < key.size(); ++i) runs.insert(key.substr(i, 3));
  const double length = std::min(static_cast<double>(key.size()), 2.0 * static_cast<double>(runs.size()) + 2);
  return length * std::log2(alphabet);
}

KeyResult loadKey(const char* environmentValue, const std::string& keyFile) {
  if (!keyFile.empty()) return readKeyFile(keyFile);
  KeyResult result;
  if (environmentValue == nullptr || *environmentValue == '\0') {
    result.error = std::string("no API key: set ") + kKeyEnvironmentVariable + " or pass --key-file FILE";
    return result;
  }
  result.key = environmentValue;
  result.error = checkKeyText(result.key, kKeyEnvironmentVariable);
  if (!result.error.empty()) {
    result.key.clear();
  } else {
    result.keys = {result.key};
  }
  return result;
}

}  // namespace service
