// The mirror walk: the remote tree read by several threads, streamed as
// listing batches under the mirror's own credit.
//
// Locks: MirrorJob::mu (credit, cancel) and the walk's queue lock; never
// nested, never held while calling the sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "helper/engine.h"

namespace trovanel::helper {

struct MirrorJob {
  uint64_t request = 0;
  std::string root;
  uint64_t entry_limit = 0;  // 0: none
  bool compress = false;
  bool stamps = false;  // files with their size and mtime (a refresh)
  std::vector<std::string> defer;
  // Read-ahead: regular files with one of these names (and these paths
  // below the root, read before the walk) travel as Body records, each at
  // most max_file_bytes, all of them together at most max_total_bytes.
  bool prefetch = false;
  bool bodies_only = false;  // no File records; no walk without names
  std::vector<std::string> prefetch_names;
  std::vector<std::string> prefetch_paths;
  uint64_t max_file_bytes = 0;
  uint64_t max_total_bytes = 0;

  // Waits for one credit; false once cancelled.
  bool take_credit();
  void add_credit(uint32_t n);
  void cancel();
  bool cancelled() const { return cancelled_flag_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t credit_ = 0;     // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  bool primed_ = false;     // guarded by mu_: the first window granted
  std::atomic<bool> cancelled_flag_{false};  // cancelled_, readable without mu_
};

// Sends the listing and then End (or one Error when the root cannot be
// walked) through sink; after a cancel it stops and sends nothing more.
void run_mirror(MirrorJob& job, const Sink& sink, unsigned walkers);

}  // namespace trovanel::helper
