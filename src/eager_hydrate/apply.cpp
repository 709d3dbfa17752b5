// Owns the hydration run: batches, the pause between them and the workers.
//
// Locks: the work list lock and the hydrated list lock of one run; neither
// is held while a candidate is processed, and they are never held together.
#include "eager_hydrate/apply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "boundary/boundary.h"
#include "eager_hydrate/candidates.h"
#include "file/open_transaction.h"
#include "file/path_mapping.h"
#include "text/utf8.h"

namespace trovanel::eager_hydrate {

namespace {

// However many workers the caller asks for: each is a thread with its own
// stack, and a count the system cannot start would abort the host process.
constexpr uint64_t kMaxWorkerThreads = 256;

// The tallies of one run, shared by whichever thread finishes a candidate.
struct Tally {
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> skipped{0};
  std::mutex hydrated_mu;
  json::Array hydrated;  // guarded by hydrated_mu
};

void process(const std::string& candidate, const ApplyOptions& o, Tally& tally) {
  // The placeholder as it is now; the fetched file replaces it only if it
  // is still this empty file when the answer is in (the user may edit it
  // while the fetch runs).
  std::optional<file::Placeholder> placeholder = file::empty_placeholder(candidate);
  if (!placeholder) {
    tally.skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A path that is not UTF-8 has no remote counterpart the bridge can be
  // asked for, and its text form (with U+FFFD) names another local file,
  // which the cache write would create: it does not map.
  std::optional<std::string> remote;
  if (text::is_valid_utf8(candidate)) {
    remote = file::map_local_to_remote(o.remote_root, o.mirror_root, candidate);
  }
  if (!remote) {
    tally.failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  file::OpenRequest request;
  request.session_key = o.session_key;
  request.remote_absolute_path = *remote;
  request.local_cache_path = candidate;
  request.max_bytes = o.max_bytes;
  request.binary_sniff_bytes = o.binary_sniff_bytes;
  request.allow_zero_byte = o.allow_zero_byte;
  request.timeout_ms = o.timeout_ms;
  request.placeholder = &*placeholder;
  file::OpenOutcome outcome = file::open_transaction(request);
  if (outcome.placeholder_changed) {
    tally.skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (outcome.kind != file::Outcome::kOk) {
    tally.failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  json::Object entry;
  entry.set("local_path", json::Value(text::to_text_lossy(candidate)));
  entry.set("metadata", std::move(outcome.metadata));
  std::lock_guard<std::mutex> lock(tally.hydrated_mu);
  tally.hydrated.emplace_back(std::move(entry));
}

// One batch over `workers` threads. The list is taken from its end, as the
// workers of every batch always have.
void run_batch(const std::string* first, size_t count, size_t workers, const ApplyOptions& o,
               Tally& tally) {
  std::mutex list_mu;
  size_t left = count;  // guarded by list_mu: first[0, left) are still to do
  auto work = [&] {
    for (;;) {
      const std::string* next;
      {
        std::lock_guard<std::mutex> lock(list_mu);
        if (left == 0) return;
        next = first + --left;
      }
      process(*next, o, tally);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    // A thread that cannot be started is fatal right here: unwinding past
    // the threads already running would leave them unjoined.
    boundary::guard([&] { threads.emplace_back([&work] { boundary::guard(work); }); });
  }
  for (std::thread& t : threads) t.join();
}

void pause_for(uint64_t ms) {
  // sleep_for resumes after signals; the clamp keeps the duration's signed
  // count from turning negative.
  constexpr uint64_t kLongest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongest))));
}

}  // namespace

json::Value hydrate_candidates(const std::vector<std::string>& candidates,
                               const ApplyOptions& options) {
  Tally tally;
  const uint64_t batch = std::max<uint64_t>(options.batch_size, 1);
  const uint64_t max_workers = std::clamp<uint64_t>(options.max_workers, 1, kMaxWorkerThreads);
  for (size_t start = 0; start < candidates.size();) {
    if (start != 0 && options.batch_pause_ms != 0) pause_for(options.batch_pause_ms);
    const size_t count = static_cast<size_t>(std::min<uint64_t>(batch, candidates.size() - start));
    const size_t workers = static_cast<size_t>(std::min<uint64_t>(count, max_workers));
    if (workers == 1) {
      for (size_t i = 0; i < count; ++i) process(candidates[start + i], options, tally);
    } else {
      run_batch(candidates.data() + start, count, workers, options, tally);
    }
    start += count;
  }
  json::Object report;
  report.set("failed", json::Value(tally.failed.load()));
  report.set("hydrated", json::Value(std::move(tally.hydrated)));
  report.set("skipped_existing", json::Value(tally.skipped.load()));
  return json::Value(std::move(report));
}

json::Value apply(std::string_view name_list, const ApplyOptions& options) {
  text::TextSet names = split_name_list(name_list);
  std::vector<std::string> candidates = find_hydration_candidates(options.mirror_root, names);
  return hydrate_candidates(candidates, options);
}

}  // namespace trovanel::eager_hydrate
