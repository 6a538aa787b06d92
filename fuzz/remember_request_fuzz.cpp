// Fuzzes the reading of a remember document against the full reading through a tree of the
// whole document: the one-pass reading, where it answers itself, must give the same memory or
// the same refusal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/core/remember_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const service::ParsedRequest quick = service::parseRememberRequest(body);
  const service::ParsedRequest full = service::parseRememberRequestFully(body);
  const service::Memory& a = quick.memory;
  const service::Memory& b = full.memory;
  if (quick.error != full.error || a.server != b.server || a.type != b.type || a.content != b.content ||
      a.tags != b.tags || a.project != b.project || a.confidence != b.confidence || quick.scope != full.scope ||
      std::signbit(a.confidence) != std::signbit(b.confidence)) {
    std::abort();
  }
  return 0;
}
