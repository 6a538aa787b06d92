// Fuzzes the secret scanner against what holds for every text: the findings are in order, apart
// and inside the text; the masked text is the input with each finding's bytes, and only those,
// replaced by "[redacted: KIND]"; and masking is idempotent: the masked text, scanned again,
// holds no secret and is given back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/core/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const service::SecretScan scan = service::scanSecrets(text);
  std::string rebuilt;
  std::size_t at = 0;
  for (const service::SecretFinding& f : scan.found) {
    if (f.offset < at || f.length == 0 || f.offset + f.length > text.size()) std::abort();
    if (f.kind.empty() || f.kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz ") != std::string::npos) std::abort();
    rebuilt.append(text.substr(at, f.offset - at));
    rebuilt += "[redacted: " + f.kind + "]";
    at = f.offset + f.length;
  }
  rebuilt.append(text.substr(at));
  if (scan.text != rebuilt) std::abort();
  const service::SecretScan again = service::scanSecrets(scan.text);
  if (!again.found.empty() || again.text != scan.text) std::abort();
  return 0;
}
