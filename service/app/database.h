// The database options of the command line as the store's settings, and the `members`
// subcommands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "service/app/options.h"
#include "service/store/store.h"

namespace service {

struct StoreSettingsResult {
  StoreSettings settings;
  std::string error;  // empty when usable; never holds the password
};

/// The store's settings from the options: --sync, the PostgreSQL options and the password read
/// from --db-password-file (a regular file that neither its group nor others may access; one
/// trailing line end is dropped).
StoreSettingsResult storeSettingsFrom(const ServiceOptions& options);

/// A new member key: kMemberKeyPrefix and 43 characters of base64url (32 random bytes); empty
/// when the system has no randomness to give.
std::string newMemberKey();

/// `tolv-memory-service members …`: `args` are the words after "members". Writes answers to
/// `out`, errors to `err`; returns the exit status (0, 1 when the store fails, 2 for a bad
/// command line).
int runMembers(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace service
