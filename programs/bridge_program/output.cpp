// The bridge's stdout.
#include "bridge_program/output.h"

namespace trovanel::bridge_program {

namespace {

sys::QueuedWriter::Options output_options(size_t bound) {
  sys::QueuedWriter::Options o;
  o.lanes = 1;
  // Many small answers, or a streamed line's pieces, leave in one write.
  o.batch = 64;
  o.bound = bound;
  o.recycle_written = true;
  return o;
}

}  // namespace

Output::Output(int fd, size_t bound) : out_(fd, output_options(bound)) {}

}  // namespace trovanel::bridge_program
