// Randomness from the kernel, for session ids, CSRF tokens and keys.
#pragma once

#include <cstddef>
#include <string>

namespace service {

/// Fills `out` with `count` random bytes from the kernel (getrandom); false when the system has
/// no randomness to give.
bool randomBytes(unsigned char* out, std::size_t count);

/// `bytes` random bytes as lower-case hex; empty when the system has no randomness to give.
std::string randomHex(std::size_t bytes);

}  // namespace service
