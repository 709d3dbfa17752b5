// Owns send_request: the request's slot, its line handed to the stdin
// writer, and the wait for its answer, the one place where the slot, the
// answer reader and the stdin writer meet: the reader and the writer call
// the slot, the slot calls neither. Every lock taken here is taken alone
// (see session.h).
#include "broker/request.h"

#include "broker/answer_reader.h"
#include "broker/handoff.h"
#include "broker/messages.h"
#include "broker/pending_slot.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/stdin_writer.h"
#include "sys/os_error.h"

namespace trovanel::broker {

namespace {

std::string exited_message(const WaitResult& w) {
  if (w.kind == WaitKind::kExited) {
    return std::string(kExitedWithCodeMessage) + std::to_string(w.code);
  }
  return std::string(kExitedMessage);
}

// Waits for the line to go out and then for the answer, reading the
// bridge's output itself whenever no other thread does (see
// answer_reader.h). A line still queued at `write_deadline` is taken back
// from the writer, one half written is left to the writer's copy, and the
// state kWaiting (a timeout) is returned. Sets `write_error` when the write
// failed (the state is then not to be used); else returns the state and,
// when set, moves the text out. Never returns while a writer reads the line
// from the caller's memory.
PendingSlot::State await_answer(AnswerReader::Turn& turn, StdinWriter& writer,
                                AnswerReader& reader, Clock::time_point write_deadline,
                                std::chrono::milliseconds wait, std::string& text,
                                int& write_error) {
  using Kind = PendingSlot::Step::Kind;
  PendingSlot& slot = turn.slot();
  write_error = 0;
  PendingSlot::WaitTimes times{write_deadline, wait};
  PendingSlot::State state = PendingSlot::State::kWaiting;
  for (;;) {
    const PendingSlot::Step step = slot.next_step(times, text);
    if (step.kind == Kind::kWriteFailed) {
      write_error = step.write_error;
      break;
    }
    if (step.kind == Kind::kEnd) {
      state = step.state;
      break;
    }
    if (step.kind == Kind::kAwait) {
      const bool leading = reader.enlist(turn);
      at_handoff(Handoff::kEnlisted);
      if (leading) reader.lead(turn, step.until);
      slot.after_turn(leading, step);
      continue;
    }
    reader.leave(turn);
    at_handoff(Handoff::kWithdrawing);
    const bool withdrawn = writer.withdraw(&slot);
    if (auto end = slot.after_withdraw(withdrawn, step, text)) {
      state = *end;
      break;
    }
  }
  reader.leave(turn);
  return state;
}

}  // namespace

RequestOutcome send_request(std::string_view session_key, std::string_view request_id,
                            std::string_view line, std::chrono::milliseconds wait,
                            std::shared_ptr<BodySink> sink) {
  auto session = registry().find(session_key);
  if (!session) return {RequestKind::kSessionMissing, {}};
  if (session->closed()) return {RequestKind::kBrokenPipe, std::string(kNotActiveMessage)};
  WaitResult w = session->try_wait();
  if (w.kind != WaitKind::kRunning) return {RequestKind::kBrokenPipe, exited_message(w)};

  std::string id(request_id);
  auto slot = std::make_shared<PendingSlot>();
  slot->set_body_sink(std::move(sink));
  session->add_pending(id, slot);
  // The write may take until the wait has passed; the wait for the answer
  // then counts from the end of the write.
  const Clock::time_point write_deadline = deadline_after(Clock::now(), wait);
  StdinWriter& writer = session->stdin_writer();
  // Taking the turn at reading before the line goes out: a quick answer
  // then cannot reach the watcher first (one more thread woken, and a
  // hand-off) while this thread is still on its way to wait.
  AnswerReader& answers = session->answers();
  AnswerReader::Turn turn(slot);
  answers.enlist(turn);
  at_handoff(Handoff::kEnlisted);
  if (!writer.write_line(line, slot, write_deadline)) {
    answers.leave(turn);
    session->take_pending(id);
    return {RequestKind::kBrokenPipe, std::string(kNotActiveMessage)};
  }

  std::string text;
  int err = 0;
  PendingSlot::State state = await_answer(turn, writer, answers, write_deadline, wait, text, err);
  if (err != 0) {
    WaitResult after = session->try_wait();
    std::string message(kStdinWriteFailedMessage);
    message += err < 0 ? std::string(sys::kWriteZeroText) : sys::os_error_text(err);
    if (after.kind == WaitKind::kExited) {
      message += kExitCodeSuffixOpen;
      message += std::to_string(after.code);
      message += ')';
    }
    session->take_pending(id);
    return {RequestKind::kBrokenPipe, std::move(message)};
  }
  switch (state) {
    case PendingSlot::State::kAnswered:
      return {RequestKind::kResponse, std::move(text)};
    case PendingSlot::State::kFailed:
      session->take_pending(id);
      return {RequestKind::kBrokenPipe, std::move(text)};
    case PendingSlot::State::kWaiting:
      break;
  }
  session->take_pending(id);
  return {RequestKind::kTimeout, {}};
}

}  // namespace trovanel::broker
