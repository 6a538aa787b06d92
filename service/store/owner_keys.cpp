// The owner's keys, replaced whole.
#include "service/store/owner_keys.h"

#include <algorithm>

#include "service/core/key.h"
#include "service/store/store.h"

namespace service {

std::shared_ptr<const OwnerKeys::Set> OwnerKeys::makeSet(std::vector<std::string> keys) {
  auto set = std::make_shared<Set>();
  for (auto& key : keys) {
    if (key.empty() || std::find(set->keys.begin(), set->keys.end(), key) != set->keys.end()) continue;
    set->hashes.push_back(memberKeyHash(key));
    set->keys.push_back(std::move(key));
  }
  return set;
}

OwnerKeys::OwnerKeys(std::vector<std::string> keys) : set_(makeSet(std::move(keys))) {}

void OwnerKeys::replace(std::vector<std::string> keys, std::vector<std::string>* retired) {
  std::shared_ptr<const Set> next = makeSet(std::move(keys));
  const std::shared_ptr<const Set> before = set_.exchange(next);
  if (retired == nullptr) return;
  retired->clear();
  for (const auto& hash : before->hashes) {
    if (std::find(next->hashes.begin(), next->hashes.end(), hash) == next->hashes.end()) retired->push_back(hash);
  }
}

bool OwnerKeys::matches(std::string_view key) const {
  const std::shared_ptr<const Set> set = current();
  bool found = false;
  for (const auto& owner : set->keys) found = constantTimeEquals(key, owner) || found;
  return found;
}

bool OwnerKeys::matchesHash(std::string_view hash) const {
  const std::shared_ptr<const Set> set = current();
  bool found = false;
  for (const auto& owner : set->hashes) found = constantTimeEquals(hash, owner) || found;
  return found;
}

}  // namespace service
