// The watches of a session as the host knows them.
#include "bridge_program/watch_book.h"

namespace trovanel::bridge_program {

using protocol::Op;

namespace {

// A cursor below every seq a watch gives (they begin at the time it
// started, in microseconds): the helper answers it with the whole present
// state.
constexpr uint64_t kStaleCursor = 1;

}  // namespace

uint64_t WatchBook::add(uint64_t helper_id, std::string start_payload) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  Entry& e = watches_[id];
  e.helper_id = helper_id;
  e.start_payload = std::move(start_payload);
  return id;
}

WatchBook::State WatchBook::state(uint64_t host_id, Failure* failure) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(host_id);
  if (it == watches_.end()) return State::kUnknown;
  if (it->second.failure) {
    if (failure != nullptr) *failure = *it->second.failure;
    return State::kFailed;
  }
  return State::kLive;
}

std::optional<uint64_t> WatchBook::watch_id_of(std::string_view payload) {
  protocol::Reader r(payload);
  r.u8();
  uint64_t id = r.varint();
  if (!r.ok()) return std::nullopt;
  return id;
}

std::string WatchBook::to_helper(std::string_view host_payload) const {
  protocol::Reader r(host_payload);
  const uint8_t op = r.u8();
  const uint64_t host_id = r.varint();
  uint64_t helper_id = 0;
  bool restarted = false, resynced = false;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(host_id);
    if (it != watches_.end() && !it->second.failure) {
      helper_id = it->second.helper_id;
      restarted = it->second.restarted;
      resynced = it->second.resynced;
    }
  }
  std::string out(1, static_cast<char>(op));
  protocol::Writer w(out);
  w.varint(helper_id);
  if (op != static_cast<uint8_t>(Op::kWatchPoll)) return out;
  uint64_t after = r.varint();
  const uint64_t wait_ms = r.varint();
  const uint64_t max_events = r.varint();
  if (restarted && (after == 0 || !resynced)) after = kStaleCursor;
  w.varint(after);
  w.varint(wait_ms);
  w.varint(max_events);
  return out;
}

void WatchBook::resynced(uint64_t host_id) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(host_id);
  if (it != watches_.end() && it->second.restarted) it->second.resynced = true;
}

void WatchBook::remove(uint64_t host_id) {
  std::lock_guard lock(mu_);
  watches_.erase(host_id);
}

std::vector<WatchBook::Live> WatchBook::live() const {
  std::vector<Live> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : watches_)
    if (!e.failure) out.push_back(Live{id, e.start_payload});
  return out;
}

void WatchBook::restarted(uint64_t host_id, uint64_t helper_id) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(host_id);
  if (it == watches_.end()) return;
  it->second.helper_id = helper_id;
  it->second.restarted = true;
  it->second.resynced = false;
}

void WatchBook::failed(uint64_t host_id, Failure failure) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(host_id);
  if (it != watches_.end()) it->second.failure = std::move(failure);
}

}  // namespace trovanel::bridge_program
