// Looking up who a key names.
#include "service/store/callers.h"

#include "service/core/key.h"
#include "service/core/random.h"

namespace service {

// Turns a key, a key's hash or an identity's name into a caller, trying the answers that need no
// store first: an empty key is nobody, then the owner's keys are compared, and only a key with the
// member prefix and at most 256 bytes leads to a lookup. Key lookups go on through the hash
// lookup, while an identity is looked up by name and may add the member. A store error comes back
// beside an empty caller, so read the error before taking the result for nobody.
bool isMemberKeyForm(std::string_view key) { return key.starts_with(kMemberKeyPrefix) && key.size() <= 256; }

std::optional<Caller> callerOfKeyAtOnce(const OwnerKeys& owner, std::string_view key) {
  if (key.empty()) return Caller{};
  if (owner.matches(key)) return Caller::owner();
  if (isMemberKeyForm(key)) return std::nullopt;
  return Caller{};
}

KeyCaller callerOfKey(Store& store, const OwnerKeys& owner, std::string_view key) {
  if (key.empty()) return {};
  if (owner.matches(key)) return {Caller::owner(), {}};
  if (!isMemberKeyForm(key)) return {};
  // The owner was ruled out above by the key itself, so the empty OwnerKeys leaves only the
  // members to look among.
  return callerOfKeyHash(store, OwnerKeys{}, memberKeyHash(key));
}

std::optional<Caller> callerOfKeyAtOnce(std::string_view ownerKey, std::string_view key) {
  return callerOfKeyAtOnce(OwnerKeys({std::string(ownerKey)}), key);
}

KeyCaller callerOfKey(Store& store, std::string_view ownerKey, std::string_view key) {
  return callerOfKey(store, OwnerKeys({std::string(ownerKey)}), key);
}

KeyCaller callerOfKeyHash(Store& store, const OwnerKeys& owner, std::string_view keyHash) {
  if (keyHash.empty()) return {};
  if (owner.matchesHash(keyHash)) return {Caller::owner(), {}};
  const MemberLookup found = findMember(store, std::string(keyHash));
  if (!found.error.empty()) return {{}, found.error};
  if (!found.name) return {};
  return {Caller::member(*found.name, found.defaultScope), {}};
}

KeyCaller callerOfIdentity(Store& store, const std::string& name, bool addMissing) {
  if (!isMemberName(name)) return {};
  MemberLookup found = findMemberNamed(store, name);
  if (!found.error.empty()) return {{}, found.error};
  if (found.name) return {Caller::member(*found.name, found.defaultScope), {}};
  if (!addMissing) return {};
  const std::string unknownKey = randomHex(32);
  if (unknownKey.empty()) return {{}, {StoreCode::failed, "no randomness for a new member"}};
  const MemberChange added = addMember(store, name, memberKeyHash(std::string(kMemberKeyPrefix) + unknownKey));
  if (!added.error.empty()) return {{}, added.error};
  // Added now, or by another request or process a moment before.
  found = findMemberNamed(store, name);
  // This second lookup, not the result of the add, decides: it also gives the default scope.
  if (!found.error.empty()) return {{}, found.error};
  return found.name ? KeyCaller{Caller::member(*found.name, found.defaultScope), {}} : KeyCaller{};
}

}  // namespace service
