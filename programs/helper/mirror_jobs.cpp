// Mirror jobs: each walk on threads of its own, under its own credit.
#include "helper/engine_state.h"

#include <algorithm>

#include "boundary/boundary.h"

namespace trovanel::helper {

void Engine::State::start_mirror(uint64_t request, protocol::Reader& r) {
  auto job = std::make_shared<MirrorJob>();
  job->request = request;
  job->root = std::string(r.bytes());
  job->entry_limit = r.varint();
  uint8_t flags = r.u8();
  job->compress = (flags & protocol::kMirrorCompress) != 0;
  job->stamps = (flags & protocol::kMirrorStamps) != 0;
  uint64_t n = r.varint();
  for (uint64_t i = 0; i < n && r.ok(); ++i) job->defer.emplace_back(r.bytes());
  if ((flags & protocol::kMirrorPrefetch) != 0) {
    job->prefetch = true;
    job->bodies_only = (flags & protocol::kMirrorBodiesOnly) != 0;
    for (auto* list : {&job->prefetch_names, &job->prefetch_paths}) {
      uint64_t k = r.varint();
      for (uint64_t i = 0; i < k && r.ok(); ++i) list->emplace_back(r.bytes());
    }
    job->max_file_bytes = std::min(r.varint(), protocol::kPrefetchFileCap);
    job->max_total_bytes = r.varint();
  }
  if (!r.done()) {
    sink(error_frame(request, Code::kBadRequest, "malformed mirror request"), false);
    return;
  }
  std::lock_guard lock(mu);
  if (stopping) return;
  mirrors[request] = job;
  // A finished walk leaves only its thread object behind, reaped here
  // before a new one is added (its thread no longer needs mu); the rest
  // are joined by the destructor.
  std::erase_if(mirror_threads, [](MirrorThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  mirror_threads.push_back({std::thread([this, job, done] {
                              boundary::guard([&] {
                                run_mirror(*job, sink, config.walkers);
                                {
                                  std::lock_guard l(mu);
                                  mirrors.erase(job->request);
                                }
                                done->store(true);
                              });
                            }),
                            done});
}

}  // namespace trovanel::helper
