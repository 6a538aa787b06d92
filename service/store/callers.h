// Who a key names: the owner (the service's own key), a member of the team (the store holds the
// SHA-256 of each member's key, asked on every call so that a removed member's key stops
// working at once in every process), or nobody. The front door asks this once per request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/core/caller.h"
#include "service/store/store.h"

namespace service {

/// Member keys begin with this, so that a key that cannot be a member's is refused without
/// asking the database.
inline constexpr std::string_view kMemberKeyPrefix = "tmk_";

/// True when `key` has a member key's form: only then is the store asked.
bool isMemberKeyForm(std::string_view key);

struct KeyCaller {
  Caller caller;      // nobody when the key names no one
  StoreError error;  // the store could not be asked: the caller is not known
};

/// Who `key` names when that is known without the store: the owner for `ownerKey`, nobody for a
/// key of no member's form; nothing when only the store can tell (callerOfKey).
std::optional<Caller> callerOfKeyAtOnce(std::string_view ownerKey, std::string_view key);

/// Who `key` names: the owner when it is `ownerKey` (compared in constant time; an empty owner
/// key names no one), the member whose key it is, else nobody.
KeyCaller callerOfKey(Store& store, std::string_view ownerKey, std::string_view key);

/// The same for a key known by its hash (memberKeyHash), as a page session keeps it:
/// `ownerKeyHash` is the hash of the owner's key (empty: no owner key).
KeyCaller callerOfKeyHash(Store& store, std::string_view ownerKeyHash, std::string_view keyHash);

/// Who an identity that a trusted provider vouched for names (its member claim's value, `name`):
/// the member of that name, asked of the store on every call like a key; when there is none and
/// `addMissing` is set, a member of that name added now (with no key: the hash of a random one
/// nobody is shown is kept), else nobody. A value that cannot be a member's name names nobody.
KeyCaller callerOfIdentity(Store& store, const std::string& name, bool addMissing);

}  // namespace service
