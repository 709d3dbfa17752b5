// Hash maps and sets keyed by text, hashed with SipHash-1-3 under a key drawn
// once per process, so that outside input cannot aim for collisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "workspace_identity/siphash.h"

namespace trovanel::text {

struct ProcessSeed {
  uint64_t k0, k1;
};
// Drawn from std::random_device on first use; the same for the whole process.
const ProcessSeed& process_seed();

struct SeededHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    const ProcessSeed& k = process_seed();
    return static_cast<size_t>(workspace_identity::siphash13(k.k0, k.k1, s));
  }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, SeededHash, TextEqual>;
using TextSet = std::unordered_set<std::string, SeededHash, TextEqual>;

}  // namespace trovanel::text
