// Watches across links: each one the host holds is started again on a new
// link before anything waiting is sent there (the book then sends the
// host's polls and stops to it), and one that cannot be is answered for.
#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"
#include "bridge_program/watch_json.h"

namespace trovanel::bridge_program {

using protocol::Frame;
using protocol::Kind;
using protocol::Op;

std::string Front::failed_watch_line(Op op, uint64_t host_id, const std::string& id_json,
                                     const WatchBook::Failure& failure) {
  // Stopping it is what is left to do with it; a poll hears why it is gone.
  if (op == Op::kWatchStop) {
    watches_.remove(host_id);
    return ok_line(id_json, watch_result(Op::kWatchStop, {}).value_or("{}"));
  }
  return error_line(id_json, failure.code,
                    "watch " + std::to_string(host_id) +
                        " could not be started again when the link came back: " + failure.message);
}

void Front::answer_failed_watch(Pending& p, const WatchBook::Failure& failure) {
  answer(p.request, failed_watch_line(p.op, p.watch_host, p.id_json, failure));
}

bool Front::restart_watches(Channel& via, const LinkHandler& handler, std::chrono::milliseconds wait,
                            std::string* error, size_t* count) {
  *count = 0;
  const auto live = watches_.live();
  std::vector<std::shared_ptr<Pending>> starts;
  for (const auto& w : live) {
    auto p = std::make_shared<Pending>();
    p->op = Op::kWatchStart;
    p->restart = true;
    p->watch_host = w.host_id;
    p->payload = w.start_payload;
    uint64_t n = register_pending(p);
    via.send(Frame{Kind::kRequest, n, p->payload}, false);
    starts.push_back(std::move(p));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool all_done = true;
  for (auto& p : starts) {
    std::unique_lock lock(p->mu);
    while (!p->done && !handler.ended.load() && std::chrono::steady_clock::now() < deadline)
      p->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!p->done) all_done = false;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& p : starts) pending_.erase(p->request);
  }
  if (!all_done) {
    *error = handler.ended.load() ? std::string("the new link's helper stream ended while its watches started again")
                                  : "the watches were not started again within " + std::to_string(wait.count()) +
                                        " ms";
    return false;
  }
  // Only once all are there: a link that fails part way leaves the book as
  // it was, for the next one.
  for (auto& p : starts) {
    std::lock_guard lock(p->mu);
    if (p->restart_failure) {
      log_line("watch " + std::to_string(p->watch_host) +
               " could not be started again on the new link: " + p->restart_failure->message);
      watches_.failed(p->watch_host, *p->restart_failure);
    } else {
      watches_.restarted(p->watch_host, p->restarted_id);
      ++*count;
    }
  }
  return true;
}

}  // namespace trovanel::bridge_program
