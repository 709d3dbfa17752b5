// When answers go out: at once (gathered per read of the input), after a
// delay, or held in batches and sent in another order; and the count of
// requests held, which the in-flight file reports.
#pragma once

#include <chrono>
#include <string>

namespace trovanel::fake_bridge {

using Clock = std::chrono::steady_clock;

// A request arrived that will be answered (or held unanswered).
void note_received();

// The answer of a request that arrived at `arrived`, sent as the
// configuration says.
void dispatch_answer(std::string answer, Clock::time_point arrived);
// An answer that goes out with this read's others, whatever the gates say.
void queue_immediate(const std::string& answer);
// Sends the answers queued for this read, in one write.
void flush_immediate();

// The thread that sends held answers when they are due; it returns once the
// input has ended and nothing is held any more.
void holder_loop();
void input_done();

}  // namespace trovanel::fake_bridge
