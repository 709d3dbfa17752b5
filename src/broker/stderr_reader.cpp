// Owns the per-bridge stderr reader that fills the ring. The stdout side is
// read by the waiting requests, see answer_reader.h.
#include "broker/stderr_reader.h"

#include <thread>

#include "boundary/boundary.h"
#include "broker/line_reader.h"

namespace trovanel::broker {

namespace {

// The stderr reader's block: stderr lines are short, read as they come.
constexpr size_t kStderrBlock = 8192;

}  // namespace

void start_stderr_reader(std::shared_ptr<BridgeSession> session, sys::Fd stderr_read) {
  std::thread([session = std::move(session), fd = std::move(stderr_read)]() mutable {
    boundary::guard([&] {
      LineReader reader(std::move(fd), kStderrBlock);
      std::string line;
      while (reader.read_line(line) == ReadStatus::kLine) {
        if (!line.empty() && line.back() == '\n') {
          line.pop_back();
          if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        session->append_stderr_line(std::move(line));
        line = std::string();
      }
    });
  }).detach();
}

}  // namespace trovanel::broker
