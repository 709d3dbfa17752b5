// The remote file open transaction. Stateless apart from the id counter:
// one request through the broker, the reply's guards, one atomic write.
#include "file/open_transaction.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "broker/request.h"
#include "file/atomic_write.h"
#include "file/guards.h"
#include "file/streamed_body.h"
#include "json/object_writer.h"
#include "sys/big_buffer.h"
#include "sys/io.h"
#include "text/base64.h"
#include "wire/names.h"

namespace trovanel::file {
namespace {

// Constant-initialised: no constructor runs, so it is usable at any time.
std::atomic<uint64_t> g_last_request_nanos{0};

// Bounds the wait so that now + wait cannot overflow the steady clock's
// nanosecond count (about 292 years); a century is as good as forever.
constexpr uint64_t kMaxWaitMs = 100ull * 365 * 24 * 3600 * 1000;

OpenOutcome transport_error(std::string detail) {
  OpenOutcome o;
  o.kind = Outcome::kTransportError;
  o.detail = std::move(detail);
  return o;
}

OpenOutcome with_metadata(Outcome kind, json::Value metadata) {
  OpenOutcome o;
  o.kind = kind;
  o.metadata = std::move(metadata);
  return o;
}

OpenOutcome bridge_error(const json::Value& error) {
  const std::string_view* code = error.get_string(wire::member::kCode);
  const std::string_view* message = error.get_string(wire::member::kMessage);
  OpenOutcome o;
  o.error_code = std::string(code != nullptr ? *code : "unknown");
  o.detail = std::string(message != nullptr ? *message : "");
  const std::string& m = o.detail;
  // Only the bridge's own read failure, worded as a missing file, is "not
  // found"; the test is case-sensitive on purpose.
  bool not_found = *o.error_code == wire::code::kFileReadFailed &&
                   (m.find("No such file") != std::string::npos || m.find("ENOENT") != std::string::npos ||
                    m.find("lstat") != std::string::npos);
  o.kind = not_found ? Outcome::kRemoteNotFound : Outcome::kTransportError;
  return o;
}

// The first policy guard that applies, judged on the size the bridge
// states (not the decoded length).
Unsupported policy(const json::Object& metadata, const OpenRequest& r) {
  const json::Value* kind = metadata.find(wire::result::kKind);
  bool regular = kind != nullptr && kind->is_string() && kind->as_string() == wire::kind::kRegularFile;
  if (!regular) return Unsupported::kUnsupportedRemoteKind;
  const json::Value* size = metadata.find(wire::result::kSizeBytes);
  std::optional<uint64_t> stated;
  if (size != nullptr && size->is_integer()) stated = size->to_uint64();
  if (stated) {
    if (*stated > r.max_bytes) return Unsupported::kFileTooLarge;
    if (*stated == 0 && !r.allow_zero_byte) return Unsupported::kZeroByteReadNotAllowed;
  } else if (!r.allow_zero_byte) {
    return Unsupported::kZeroByteReadNotAllowed;
  }
  return Unsupported::kNone;
}

// A body decoded in pieces of this much text: the writer starts after the
// first and its system calls stay few.
constexpr size_t kPieceText = size_t{4} << 20;

// Decodes what is left for `d` into `out` and, from a second thread, writes
// each piece to fd as soon as it is decoded, so the write (the slow half)
// goes on while the rest is decoded. The whole body is always decoded, even
// after the write failed: a malformed body is reported as such first.
// *decoded_ok says whether it was well formed; a write error is returned.
std::optional<sys::OsError> decode_while_writing(text::Base64Decoder& d, const char* out, int fd,
                                                 bool* decoded_ok, std::string* derr) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t ready = 0;       // guarded by mu: out[0, ready) is decoded
    bool finished = false;  // guarded by mu: no more will come
  } shared;
  shared.ready = d.decoded();
  std::optional<sys::OsError> write_error;
  auto write_pieces = [&] {
    size_t written = 0;
    for (;;) {
      size_t ready;
      bool finished;
      {
        std::unique_lock lock(shared.mu);
        shared.cv.wait(lock, [&] { return shared.ready > written || shared.finished; });
        ready = shared.ready;
        finished = shared.finished;
      }
      if (ready > written && !write_error) {
        write_error = sys::write_all(fd, std::string_view(out + written, ready - written));
        written = ready;
        continue;
      }
      if (finished) return;
      written = ready;  // after an error: only waiting for the end
    }
  };
  std::thread writer;
  try {
    writer = std::thread(write_pieces);
  } catch (const std::system_error&) {
    // No thread to be had: decode all, then write.
    *decoded_ok = d.step(d.remaining(), derr);
    if (!*decoded_ok) return std::nullopt;
    return sys::write_all(fd, std::string_view(out, d.decoded()));
  }
  bool ok = true;
  while (ok && !d.done()) {
    ok = d.step(kPieceText, derr);
    {
      std::lock_guard lock(shared.mu);
      shared.ready = d.decoded();
    }
    shared.cv.notify_one();
  }
  {
    std::lock_guard lock(shared.mu);
    shared.finished = true;
  }
  shared.cv.notify_one();
  writer.join();
  *decoded_ok = ok;
  return write_error;
}

OpenOutcome blocked_by_policy(json::Value meta, Unsupported u) {
  OpenOutcome o = with_metadata(Outcome::kBlockedByPolicy, std::move(meta));
  o.unsupported_reason = u;
  return o;
}

// The file gets the remote's modification time: with the size, it is the
// record of which remote version the mirror holds, which a mirror refresh
// compares with the remote's to find stale files.
std::optional<int64_t> remote_mtime_of(const json::Value& meta) {
  if (const json::Value* m = meta.as_object().find("mtime_ns"); m != nullptr && m->is_integer()) return m->to_int64();
  return std::nullopt;
}

OpenOutcome written(json::Value meta, uint64_t decoded, bool placeholder_changed) {
  OpenOutcome o = with_metadata(Outcome::kOk, std::move(meta));
  o.bytes_written = placeholder_changed ? 0 : decoded;
  o.placeholder_changed = placeholder_changed;
  return o;
}

// The answer whose body's head a sink took: the rest decoded where it lies,
// then the same judgement in the same order as below, the sink's file
// renamed into place only when every guard lets it.
OpenOutcome judge_streamed(StreamedBody& streamed, char* text, size_t text_len, size_t taken,
                           size_t sniff_wanted, const json::Value& metadata, const OpenRequest& r) {
  text::Base64Decoder decoder(std::string_view(text, text_len), text, taken);
  std::string derr;
  if (!decoder.step(decoder.remaining(), &derr)) {
    streamed.abandon();
    return transport_error("body_b64 decode failed: " + derr);
  }
  json::Value meta = metadata;
  if (Unsupported u = policy(meta.as_object(), r); u != Unsupported::kNone) {
    streamed.abandon();
    return blocked_by_policy(std::move(meta), u);
  }
  // The head's bytes went to the file; the rest lie at the text's start.
  const size_t head = taken / 4 * 3;
  const size_t sniff = sniff_wanted < decoder.decoded() ? sniff_wanted : decoder.decoded();
  if (streamed.zero_within(sniff) || (sniff > head && has_zero_byte(text, sniff - head))) {
    streamed.abandon();
    return with_metadata(Outcome::kBlockedBinaryHeuristic, std::move(meta));
  }
  PlaceholderWrite w = streamed.commit(std::string_view(text, decoder.decoded() - head), remote_mtime_of(meta));
  if (w.error) return transport_error("local cache write failed: " + w.error->text());
  return written(std::move(meta), decoder.decoded(), w.changed);
}

}  // namespace

OpenOutcome interpret_reply(std::string line, const OpenRequest& r, StreamedBody* streamed) {
  // Declared first, so it runs last: the document below reads the line.
  struct Recycle {
    std::string& s;
    ~Recycle() { sys::recycle_big_buffer(std::move(s)); }
  } recycle{line};
  // The content is left where it lies in the line, which is already ours:
  // it is decoded in place there, so a file of tens of megabytes is neither
  // copied out of the line nor given fresh pages of its own.
  static constexpr std::string_view kBodyPath[] = {wire::member::kResult, wire::param::kBodyB64};
  json::ParseError perr;
  json::Lifted lifted;
  // What a sink took of the body is base64 symbols: not scanned again.
  json::PlainSpan plain;
  if (streamed != nullptr) plain = {streamed->offset(), streamed->offset() + streamed->consumed()};
  json::Document reply = json::parse_lifting(line, kBodyPath, &lifted, &perr, plain);
  if (!reply) return transport_error("response not JSON: " + perr.text);

  if (const json::Value* error = reply->get(wire::member::kError); error != nullptr && error->is_object()) {
    return bridge_error(*error);
  }
  const json::Value* result = reply->is_object() ? reply->as_object().find(wire::member::kResult) : nullptr;
  if (result == nullptr || !result->is_object()) {
    return transport_error("response missing both `result` and `error`");
  }
  const json::Value* metadata = result->as_object().find(wire::result::kMetadata);
  if (metadata == nullptr || !metadata->is_object()) return transport_error("response missing `metadata`");

  // Decoding comes before the guards: a broken body is reported as such
  // whatever the metadata says. Decoding writes behind where it reads, so
  // the text's own buffer receives the bytes.
  char none = '\0';  // a missing body decodes to no bytes
  char* text = &none;
  std::string unescaped;  // a body with escapes, out of the read-only document
  size_t text_len = 0;
  if (lifted.found) {
    text = line.data() + lifted.begin;
    text_len = lifted.end - lifted.begin;
  } else if (const json::Value* body = result->as_object().find(wire::param::kBodyB64); body != nullptr && body->is_string()) {
    unescaped = body->as_string();
    text = unescaped.data();
    text_len = unescaped.size();
  }
  // What a sink took while the line arrived counts only as the head of
  // this very body (the one member lifted, where the sink saw it begin),
  // and never reaches into its final group.
  size_t taken = streamed != nullptr ? streamed->consumed() : 0;
  if (taken > 0 && !(lifted.found && lifted.begin == streamed->offset() && taken + 4 <= text_len)) taken = 0;
  // A sink not used goes before the write below makes a temporary of its own.
  if (taken == 0 && streamed != nullptr) streamed->abandon();
  const size_t sniff_wanted =
      r.binary_sniff_bytes < text_len ? static_cast<size_t>(r.binary_sniff_bytes) : text_len;
  std::string derr;
  if (taken > 0) return judge_streamed(*streamed, text, text_len, taken, sniff_wanted, *metadata, r);

  // A large body is decoded a piece at a time: the guards need only its
  // head, and its write then overlaps the decoding of the rest.
  text::Base64Decoder decoder(std::string_view(text, text_len), text);
  bool decoded_ok = decoder.step(kPieceText, &derr);
  while (decoded_ok && !decoder.done() && decoder.decoded() < sniff_wanted) {
    decoded_ok = decoder.step(kPieceText, &derr);
  }
  auto decode_rest = [&] { return decoded_ok && decoder.step(decoder.remaining(), &derr); };
  auto decode_failed = [&] { return transport_error("body_b64 decode failed: " + derr); };
  if (!decoded_ok) return decode_failed();

  json::Value meta = *metadata;
  if (Unsupported u = policy(meta.as_object(), r); u != Unsupported::kNone) {
    if (!decode_rest()) return decode_failed();
    return blocked_by_policy(std::move(meta), u);
  }
  size_t sniff = sniff_wanted < decoder.decoded() ? sniff_wanted : decoder.decoded();
  if (has_zero_byte(text, sniff)) {
    if (!decode_rest()) return decode_failed();
    return with_metadata(Outcome::kBlockedBinaryHeuristic, std::move(meta));
  }

  const std::optional<int64_t> remote_mtime = remote_mtime_of(meta);
  Fill fill = [&](int fd) -> std::optional<sys::OsError> {
    std::optional<sys::OsError> err;
    if (decoder.done()) {
      err = sys::write_all(fd, std::string_view(text, decoder.decoded()));
    } else {
      err = decode_while_writing(decoder, text, fd, &decoded_ok, &derr);
      // Any error keeps the temporary file from replacing the destination.
      if (!decoded_ok) return sys::OsError{EINVAL};
    }
    // A file system that cannot set it still gets the content; a refresh
    // then reports the file as one to look at.
    if (!err && remote_mtime) (void)sys::set_mtime(fd, *remote_mtime);
    return err;
  };
  bool changed = false;
  std::optional<sys::OsError> write_error;
  if (r.placeholder != nullptr) {
    PlaceholderWrite w = replace_placeholder_filled(r.local_cache_path, fill, *r.placeholder);
    write_error = w.error;
    changed = w.changed;
  } else {
    write_error = atomic_write_filled(r.local_cache_path, fill);
  }
  if (!decoded_ok) return decode_failed();
  if (write_error) return transport_error("local cache write failed: " + write_error->text());
  return written(std::move(meta), decoder.decoded(), changed);
}

json::Value to_json(OpenOutcome o) {
  json::Object obj;
  obj.set("outcome", json::Value(outcome_text(o.kind)));
  switch (o.kind) {
    case Outcome::kOk:
      obj.set("bytes_written", json::Value(o.bytes_written));
      obj.set("metadata", std::move(o.metadata));
      break;
    case Outcome::kBlockedByPolicy:
      obj.set("unsupported_reason", json::Value(unsupported_text(o.unsupported_reason)));
      obj.set("metadata", std::move(o.metadata));
      break;
    case Outcome::kBlockedBinaryHeuristic:
      obj.set("metadata", std::move(o.metadata));
      break;
    case Outcome::kRemoteNotFound:
    case Outcome::kTransportError:
      if (o.error_code) obj.set("error_code", json::Value(std::move(*o.error_code)));
      obj.set("detail", json::Value(std::move(o.detail)));
      break;
  }
  return json::Value(std::move(obj));
}

std::string next_request_id() {
  uint64_t now = realtime_nanos();
  uint64_t last = g_last_request_nanos.load(std::memory_order_relaxed);
  uint64_t mine;
  do {
    mine = now > last ? now : last + 1;
  } while (!g_last_request_nanos.compare_exchange_weak(last, mine, std::memory_order_relaxed));
  return "file_open_" + std::to_string(mine);
}

std::string build_request_line(std::string_view id, std::string_view remote_absolute_path,
                               uint64_t timeout_ms) {
  // Written member by member so the members keep exactly this order.
  std::string line;
  json::ObjectWriter w(line);
  w.text(wire::member::kId, id).text(wire::member::kMethod, wire::method::kRead);
  json::ObjectWriter(w.open(wire::member::kParams)).text(wire::param::kRemoteAbsolutePath, remote_absolute_path).close();
  w.number(wire::member::kTimeoutMs, timeout_ms).text(wire::member::kTrace, "off").close();
  return line;
}

std::chrono::milliseconds request_wait(uint64_t timeout_ms) {
  uint64_t ms = timeout_ms < 1000 ? 1000 : timeout_ms > kMaxWaitMs ? kMaxWaitMs : timeout_ms;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

OpenOutcome open_transaction(const OpenRequest& r) {
  std::string id = next_request_id();
  std::string line = build_request_line(id, r.remote_absolute_path, r.timeout_ms);
  // Whatever happens below, a sink's file is renamed into place or removed
  // before the transaction returns.
  std::shared_ptr<StreamedBody> streamed = StreamedBody::make(r);
  struct Ender {
    StreamedBody* s;
    ~Ender() {
      if (s != nullptr) s->abandon();
    }
  } ender{streamed.get()};
  broker::RequestOutcome answer =
      broker::send_request(r.session_key, id, line, request_wait(r.timeout_ms), streamed);
  switch (answer.kind) {
    case broker::RequestKind::kTimeout:
      return transport_error("file/read exceeded " + std::to_string(r.timeout_ms) + " ms");
    case broker::RequestKind::kBrokenPipe:
      return transport_error("broken pipe: " + answer.text);
    case broker::RequestKind::kSessionMissing:
      return transport_error("broker has no active session");
    case broker::RequestKind::kResponse:
      break;
  }
  return interpret_reply(std::move(answer.text), r, streamed.get());
}

}  // namespace trovanel::file
