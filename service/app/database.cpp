// The database options and the members subcommands.
#include "service/app/database.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/core/random.h"
#include "service/store/callers.h"

namespace service {

namespace {

// The password in `path`, or the reason there is none (never the file's content).
std::string readPasswordFile(const std::string& path, std::string& password) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // password has to lie at the path itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "cannot read the password file " + path + ": " + std::strerror(errno);
  struct stat info {};
  std::string error;
  // Looks at the open descriptor, not at the path again, so the checks apply to the very file that
  // is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "the password file " + path + " is not a regular file";
  } else if ((info.st_mode & 0077) != 0) {
    // The mask 0077 covers all group and other bits: 0640 leaves 0040 and is refused, 0400 leaves
    // 0 and passes.
    error = "the password file " + path + " may be read by others; make it readable by its owner only (chmod 600)";
  } else if (info.st_size > 4096) {
    error = "the password file " + path + " is larger than 4 KiB";
  } else {
    // One byte more than the largest accepted size. The loop asks for at most 4096 bytes in all,
    // so total stays inside the buffer even if the file grows after fstat.
    char buffer[4097];
    ssize_t total = 0;
    // A read may give less than was asked for, so it goes on until nothing more comes. With the
    // buffer full the size asked for is 0 and read returns 0, which ends the loop.
    for (ssize_t got = 0;
         (got = ::read(fd, buffer + total, sizeof buffer - 1 - static_cast<std::size_t>(total))) > 0;) {
      total += got;
    }
    password.assign(buffer, static_cast<std::size_t>(total));
    ::explicit_bzero(buffer, sizeof buffer);
    // The newline goes first and then the carriage return, so "pw\r\n" becomes "pw". Of "pw\n\n"
    // one newline stays, and the check for control characters refuses it.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) error = "the password file " + path + " is empty";
    for (const char c : password) {
      // Where char is signed, bytes from 0x80 up are negative. Without the cast every non-ASCII
      // UTF-8 password would count as below 0x20 and be refused.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        error = "the password file " + path + " holds a control character";
        break;
      }
    }
  }
  ::close(fd);
  // Some checks fail after the password has been filled in, so it is emptied here for all of them:
  // a caller gets an error or a password, not both.
  if (!error.empty()) password.clear();
  return error;
}

void say(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// On an error the settings are returned partly filled, so callers have to look at error before
// they use them.
StoreSettingsResult storeSettingsFrom(const ServiceOptions& options) {
  StoreSettingsResult result;
  result.settings.sync = options.sync;
  result.settings.secrets = options.secrets;
  result.settings.connections = options.dbConnections;
  result.settings.statementTimeoutMs = options.dbStatementTimeoutSeconds * 1000;
  result.settings.readReplicas = options.dbReadReplicas;
  // Both checks on the kind of database come before the password file is opened, so options that
  // do not fit together are refused without reading it.
  if (!options.dbReadReplicas.empty() && !isPostgresUri(options.db)) {
    result.error = "--db-read goes with a PostgreSQL --db (postgresql://…)";
    return result;
  }
  if (!options.dbPasswordFile.empty()) {
    if (!isPostgresUri(options.db)) {
      result.error = "--db-password-file goes with a PostgreSQL --db (postgresql://…)";
      return result;
    }
    result.error = readPasswordFile(options.dbPasswordFile, result.settings.password);
  }
  return result;
}

// Encodes the bytes six bits at a time, without padding. 32 bytes are 256 bits: 42 characters take
// 252 of them, and the last 4 bits make the 43rd.
std::string newMemberKey() {
  unsigned char bytes[32];
  if (!randomBytes(bytes, sizeof bytes)) return {};
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key(kMemberKeyPrefix);
  // Just the low `bits` bits of buffer are still to be written. Older ones move up and drop off
  // the top, which is well defined for unsigned, and the mask 0x3f hides them. With a first byte
  // of 0xff, bits goes from 8 to 2 and (0xff >> 2) & 0x3f is 63, which gives '_'.
  unsigned buffer = 0;
  int bits = 0;
  for (const unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      key += kAlphabet[(buffer >> bits) & 0x3f];
    }
  }
  // The 4 bits left are moved up by 2 to fill the high end of a six-bit group, with zeros below
  // them.
  if (bits > 0) key += kAlphabet[(buffer << (6 - bits)) & 0x3f];
  ::explicit_bzero(bytes, sizeof bytes);
  return key;
}

// Checks the command line as far as it can before the store is opened, so a call refused with
// status 2 has not touched the database. The list, scope and remove branches each return; what
// runs past them is add.
int runMembers(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::string usage =
      "usage: tolv-memory-service members add NAME | list | remove NAME | scope NAME private|shared [--db PATH]"
      " [--db-password-file FILE]";
  if (args.empty()) {
    say(err, "tolv-memory-service: " + usage);
    return 2;
  }
  const std::string& command = args[0];
  const bool named = command == "add" || command == "remove" || command == "scope";
  if (!named && command != "list") {
    say(err, "tolv-memory-service: unknown members command \"" + command + "\"; " + usage);
    return 2;
  }
  // A word starting with "--" in the name's place means the name was left out. Without this, "add
  // --db x.db" would take "--db" for the name.
  if (named && (args.size() < 2 || args[1].starts_with("--"))) {
    say(err, "tolv-memory-service: members " + command + " needs a NAME; " + usage);
    return 2;
  }
  const std::string name = named ? args[1] : "";
  // scope NAME SCOPE: the scope a member's memories take when a call names none.
  std::optional<MemoryScope> scope;
  if (command == "scope") {
    if (args.size() >= 3) scope = parseScope(args[2]);
    if (!scope) {
      say(err, "tolv-memory-service: members scope " + name + " needs private or shared; " + usage);
      return 2;
    }
  }
  // Skips the words already used: list takes 1, add and remove take 2, scope takes 3. The checks
  // above make sure that args has that many, so the range below is valid.
  const std::size_t optionsAt = command == "scope" ? 3 : named ? 2 : 1;
  const OptionsResult parsed =
      parseServiceOptions(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(optionsAt), args.end()));
  if (!parsed.error.empty()) {
    say(err, "tolv-memory-service: " + parsed.error);
    return 2;
  }
  ServiceOptions options = parsed.options;
  if (options.db.empty()) options.db = defaultDatabasePath(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  // The rule for names is applied here for add alone; for remove and scope the name goes to the
  // store, which reports whether there was such a member.
  if (command == "add" && !isMemberName(name)) {
    say(err, "tolv-memory-service: a member's name is 1 to 64 letters, digits, '.', '_', '-', '@' or '+' (and not \"owner\")");
    return 2;
  }
  StoreSettingsResult settings = storeSettingsFrom(options);
  if (!settings.error.empty()) {
    say(err, "tolv-memory-service: " + settings.error);
    return 1;
  }
  // Overrides what the options say: the command makes its store calls one after another, so one
  // connection is enough.
  settings.settings.connections = 1;
  settings.settings.readReplicas.clear();  // members live on the primary
  Store store;
  const OpenMode mode = command == "list" ? OpenMode::readOnly : OpenMode::readWrite;
  if (auto error = openStore(store, options.db, mode, settings.settings); !error.empty()) {
    say(err, "tolv-memory-service: " + error);
    return 1;
  }
  const std::string shown = displayedDatabase(options.db);
  if (command == "list") {
    const MemberList listed = listMembers(store);
    if (!listed.error.empty()) {
      say(err, "tolv-memory-service: " + listed.error.message);
      return 1;
    }
    for (const auto& member : listed.members) {
      say(out, member.name + "\tadded " + member.addedAt + "\tdefault " + std::string(scopeName(member.defaultScope)));
    }
    // Goes to err with status 0, so a script reading the list from standard output gets no lines,
    // not a sentence it would take for a member.
    if (listed.members.empty()) say(err, "no members in " + shown + " (the owner's key works without one)");
    return 0;
  }
  if (command == "scope") {
    const MemberChange set = setMemberScope(store, name, *scope);
    if (!set.error.empty()) {
      say(err, "tolv-memory-service: " + set.error.message);
      return 1;
    }
    // An error means the store failed; not done without an error means there was no such member.
    // The order of the two checks keeps the messages apart.
    if (!set.done) {
      say(err, "tolv-memory-service: no member " + name + " in " + shown);
      return 1;
    }
    say(err, name + " remembers " + std::string(scopeName(*scope)) + " memories unless a call names a scope");
    return 0;
  }
  if (command == "remove") {
    const MemberChange removed = removeMember(store, name);
    if (!removed.error.empty()) {
      say(err, "tolv-memory-service: " + removed.error.message);
      return 1;
    }
    if (!removed.done) {
      say(err, "tolv-memory-service: no member " + name + " in " + shown);
      return 1;
    }
    say(err, "removed " + name + "; the key stops working on the next request to any service on " + shown);
    return 0;
  }
  // Not const, because its bytes are overwritten on both ways out below.
  std::string key = newMemberKey();
  if (key.empty()) {
    say(err, "tolv-memory-service: the system gave no randomness for a key");
    return 1;
  }
  // The store is handed the hash and not the key, so a lost key cannot be read back from it.
  const MemberChange added = addMember(store, name, memberKeyHash(key));
  if (!added.error.empty() || !added.done) {
    ::explicit_bzero(key.data(), key.size());
    // No error but not done means the name is taken. The key made for this call has been wiped by
    // now and is not printed.
    say(err, "tolv-memory-service: " +
                 (added.error.empty() ? "there is a member " + name + " already in " + shown : added.error.message));
    return 1;
  }
  // The key goes to standard output alone, so that it can be piped into a file; it is shown
  // this once and kept nowhere.
  say(out, key);
  ::explicit_bzero(key.data(), key.size());
  say(err,
      "added " + name + " to " + shown +
          "; give them the key above (it is not shown again):\n"
          "  claude mcp add --transport http tolv-memory http://HOST:PORT/mcp --header \"Authorization: Bearer KEY\"\n"
          "  tolv-seed -api http://HOST:PORT/api/v1/mcp -api-key KEY");
  return 0;
}

}  // namespace service
