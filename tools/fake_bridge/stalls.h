// Misbehaviour around the pipes, for the tests of deadlines and races; each
// switched on by an environment variable:
//   FAKE_BRIDGE_STDIN_GATE_FILE   read no request until this path exists: a
//                                 bridge that stops reading its input.
//   FAKE_BRIDGE_READ_CHUNK        read stdin at most this many bytes at a
//   FAKE_BRIDGE_READ_PAUSE_MS     time, pausing this long before each read:
//                                 a bridge that reads slowly.
//   FAKE_BRIDGE_PIPE_HOLDER_PID_FILE  start a child ("sleep") that inherits
//                                 stdin, stdout and stderr and outlives the
//                                 bridge; its pid is written to this file.
//   FAKE_BRIDGE_ANSWER_GATE_FILE  hold every answer until this path exists,
//                                 then send them in the order they were due.
//   FAKE_BRIDGE_WRITE_CHUNK       write each answer at most this many bytes
//   FAKE_BRIDGE_WRITE_PAUSE_MS    at a time, pausing this long between the
//                                 pieces: a bridge that writes slowly.
// Every wait ends when the parent goes, so a bridge never outlives its host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace trovanel::fake_bridge {

// At start: the pipe holder, when asked for.
void start_pipe_holder();

// read(2) of request bytes, behind the stdin gate and at the paced rate.
ssize_t read_requests(int fd, char* buf, size_t cap);

// write(2) of an answer line's text, at the paced rate.
void write_answer(int fd, const std::string& answer);

// True when the answer is taken to be held for the answer gate; `send`
// sends it later, from a thread of its own.
bool hold_for_answer_gate(std::string& answer, void (*send)(const std::string&));

}  // namespace trovanel::fake_bridge
