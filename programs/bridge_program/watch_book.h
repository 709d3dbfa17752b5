// The watches of a session as the host knows them. A watch lives in the
// helper and ends with its link; the host keeps the id it was given. So
// the bridge gives ids of its own, remembers how each watch was started,
// and after a new link starts each one again there and sends the host's
// polls and stops to the watch that now stands for it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace trovanel::bridge_program {

class WatchBook {
 public:
  // A watch/start the helper answered: the id the host is given.
  // start_payload: the request that started it, to start it again.
  uint64_t add(uint64_t helper_id, std::string start_payload);

  // What became of a watch the host names.
  enum class State {
    kLive,     // it runs at the helper
    kUnknown,  // never given, or stopped
    kFailed,   // it could not be started again on a new link
  };
  struct Failure {
    protocol::Code code = protocol::Code::kHelperFailed;
    std::string message;
  };
  State state(uint64_t host_id, Failure* failure = nullptr) const;

  // A poll's or stop's payload as the host's request made it (its host id),
  // turned into the one for the helper: its id, and, for a watch started
  // again, a poll cursor the new watch cannot continue from until the host
  // has had the whole present state once (a cursor of the old watch means
  // nothing to the new one, and "0", from the start, would leave out what
  // changed while the link was down). A watch the book does not hold gets
  // id 0, which no helper gives: the helper answers unknown_watch.
  std::string to_helper(std::string_view host_payload) const;

  // A poll of host_id was answered with the whole present state.
  void resynced(uint64_t host_id);
  // watch/stop was answered, or the watch is gone for good.
  void remove(uint64_t host_id);

  // The watches to start again on a new link, in the order they began.
  struct Live {
    uint64_t host_id;
    std::string start_payload;
  };
  std::vector<Live> live() const;
  // The outcome of starting host_id again.
  void restarted(uint64_t host_id, uint64_t helper_id);
  void failed(uint64_t host_id, Failure failure);

  // A request's watch id: the varint after the operation byte; nullopt
  // when it is malformed.
  static std::optional<uint64_t> watch_id_of(std::string_view payload);

 private:
  struct Entry {
    uint64_t helper_id = 0;
    std::string start_payload;
    bool restarted = false;  // started again on a later link
    bool resynced = false;   // since then, a poll brought the host the whole state
    std::optional<Failure> failure;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> watches_;  // guarded by mu_, by host id
  uint64_t next_id_ = 1;               // guarded by mu_
};

}  // namespace trovanel::bridge_program
