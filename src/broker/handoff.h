// The points where the request path hands something from one thread to
// another: the lead, a settled answer, a line to write, its report. A test
// may pause a thread at each to widen the races between them; a build
// without such a test pays one load and one branch that is never taken.
#pragma once

#include <atomic>

namespace trovanel::broker {

enum class Handoff {
  kEnlisted,       // a waiter was made leader or follower, not yet acting on it
  kLeadPassing,    // the reader chose the next leader, not yet told it
  kSettling,       // a line's slot was found, not yet settled
  kWaking,         // a settled slot's share of wake-ups was handed, not yet woken
  kLineQueued,     // a line was queued, its sender not yet writing
  kLineReporting,  // lines went out (or failed), their slots not yet told
  kWithdrawing,    // a waiter left the lead, not yet taken its line back
  kToSessionWriter,  // the pipe filled, the session's writer not yet woken
};

using HandoffHook = void (*)(Handoff);

inline std::atomic<HandoffHook> g_handoff_hook{nullptr};

inline void at_handoff(Handoff where) {
  const HandoffHook hook = g_handoff_hook.load(std::memory_order_relaxed);
  if (__builtin_expect(hook != nullptr, 0)) hook(where);
}

// For tests: `hook` runs at every hand-off from now on (null: none). The
// hook must not call into the broker.
inline void set_handoff_hook_for_testing(HandoffHook hook) {
  g_handoff_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace trovanel::broker
