// The helper's engine: serves the frame protocol's requests on this
// machine's file system. trovanel-helper runs it behind its stdin/stdout;
// trovanel-bridge runs the same engine in process for the key "local".
//
// Threads: a pool of workers for short tasks (stat, list, opening a read,
// producing one body chunk, finishing a write) and, per mirror, walker
// threads of its own. A large read never holds a worker while it waits for
// credit: each chunk is one task, scheduled when credit allows, so small
// requests always find a free worker.
//
// Locks: mu_ (streams, writes, mirrors, the in-flight count); each mirror
// job has its own lock, never taken with mu_ held. The sink is never called
// with a lock held, so it may call submit() again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace trovanel::helper {

// Where the engine's frames go; bulk marks body chunks, listing batches and
// the End or Error that closes such a stream. Called from any engine thread,
// and from inside submit() (a ping is answered at once).
using Sink = std::function<void(protocol::Frame frame, bool bulk)>;

struct EngineConfig {
  unsigned workers = 8;
  unsigned walkers = 8;  // threads per mirror walk
};

class Engine {
 public:
  explicit Engine(Sink sink, EngineConfig config = {});
  ~Engine();  // stop()

  // Cancels what runs and joins every thread; submit() is a no-op after it.
  // Sink calls may still come while it runs, and may call submit().
  // Idempotent; not to be called from the sink.
  void stop();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes one frame from the bridge. Thread-safe; frames of one request are
  // submitted in their order.
  void submit(protocol::Frame frame);

  // The operations this engine serves, as the banner lists them.
  static std::vector<std::string> capabilities();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace trovanel::helper
