// Whole-line writes with an immediate flush.
#include "cmd/tolv-seed/output.h"

namespace tolvseed {

void writeOut(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace tolvseed
