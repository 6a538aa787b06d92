#include "service/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace service {

bool randomBytes(unsigned char* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(out + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::string randomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!randomBytes(bytes.data(), count)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace service
