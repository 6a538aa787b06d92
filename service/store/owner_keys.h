// The owner's keys: one, or two while one replaces the other (the key file's two lines), and
// the hash of each, as page sessions keep the key they signed in with. The set is replaced
// whole when the key file is read again (SIGHUP); a request reads the set once, without a lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service {

class OwnerKeys {
 public:
  struct Set {
    std::vector<std::string> keys;
    std::vector<std::string> hashes;  // memberKeyHash of each
  };

  /// `keys` without the empty ones (none: no owner's key).
  explicit OwnerKeys(std::vector<std::string> keys = {});

  /// The keys now.
  std::shared_ptr<const Set> current() const { return set_.load(); }

  /// Replaces the keys; the hashes of those no longer among them (retired), in `retired`.
  void replace(std::vector<std::string> keys, std::vector<std::string>* retired = nullptr);

  /// True when `key` is one of the keys (each compared in constant time, all of them).
  bool matches(std::string_view key) const;
  /// True when `hash` is the hash of one of the keys.
  bool matchesHash(std::string_view hash) const;
  bool empty() const { return current()->keys.empty(); }

 private:
  static std::shared_ptr<const Set> makeSet(std::vector<std::string> keys);
  std::atomic<std::shared_ptr<const Set>> set_;
};

}  // namespace service
