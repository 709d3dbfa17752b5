/*
 * Builds both 64-bit keys from paired random_device draws, once, under the thread-safe
 * initialization of a local static.
 */
#include "text/hash.h"

#include <random>

namespace trovanel::text {

const ProcessSeed& process_seed() {
  static const ProcessSeed seed = [] {
    std::random_device rd;
    auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    return ProcessSeed{draw(), draw()};
  }();
  return seed;
}

}  // namespace trovanel::text
