// Shortened names.
#include "text/fit_name.h"

#include <cstdint>

#include "workspace_identity/siphash.h"

namespace trovanel::text {

namespace {

// Fixed, so that a name is always shortened the same way, whatever the
// process: a shortened name says which long name it stands for.
constexpr uint64_t kK0 = 0x74726f76616e656cULL;
constexpr uint64_t kK1 = 0x2d6669742d6e616dULL;
constexpr size_t kTag = 1 + 16;  // "~" and the digits

}  // namespace

std::string fit_name(std::string_view name, size_t room) {
  if (name.size() <= room) return std::string(name);
  size_t keep = room > kTag ? room - kTag : 0;
  // A continuation byte (10xxxxxx) at the cut would split a character.
  // Bytes that are no UTF-8 at all are cut anywhere: at most three steps.
  for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80; ++step)
    --keep;
  std::string out(name.substr(0, keep));
  out += '~';
  uint64_t h = workspace_identity::siphash13(kK0, kK1, name);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xF];
  return out;
}

}  // namespace trovanel::text
