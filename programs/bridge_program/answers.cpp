// Each method's answer, made from the helper's frames as they come.
#include <algorithm>

#include "bridge_program/answer_lines.h"
#include "bridge_program/front_internal.h"
#include "bridge_program/prefetch_request.h"
#include "bridge_program/watch_json.h"
#include "json/json.h"
#include "protocol/listing.h"
#include "sys/big_buffer.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace trovanel::bridge_program {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

// Moves one pending request on by one frame from the helper. Errors are sorted out first, then the
// operation picks the branch; a branch answers the host, keeps what came in `p` for a later frame,
// or drops a frame kind it does not expect.
void Front::handle_frame(const std::shared_ptr<Pending>& sp, Frame& f) {
  Pending& p = *sp;
  // While a write is being resolved, its frames are not its answer. This has to come before the
  // error branch, which would otherwise pass an error straight to the host.
  if (p.op == Op::kWrite && p.resolving.load()) {
    resolve_frame(p, f);
    return;
  }
  if (f.kind == Kind::kError) {
    auto e = protocol::parse_error_payload(f.payload);
    // An error frame that cannot be parsed still ends the request, as helper_failed.
    Code code = e ? e->code : Code::kHelperFailed;
    std::string message = e ? e->message : "the helper sent a malformed error";
    // The bridge asked these itself, so no line goes to the host. The outcome is stored before
    // `done` is set, and the notify wakes whoever waits for it.
    if (p.op == Op::kIdentity || p.restart) {
      p.error = message;
      if (p.restart) p.restart_failure = WatchBook::Failure{code, message};
      p.done = true;
      p.cv.notify_all();
      return;
    }
    // The helper no longer has this watch, so both books drop it as after a successful stop; the
    // host still gets the error below.
    if (p.op == Op::kWatchStop && code == Code::kUnknownWatch) {
      watches_.remove(p.watch_host);
      prefetch_.forget_watch(p.watch_host);
    }
    // Part of a read's line may already have gone out, so its failure cannot simply be a fresh
    // error line.
    if (p.op == Op::kRead) {
      fail_read(p, code, message);
      return;
    }
    // A comparison that failed counts as "not the same"; the error itself is not passed on from
    // here.
    if (p.op == Op::kCompare) {
      settle(p.request);
      settle_compare(p, false);
      return;
    }
    answer(p.request, error_line(p.id_json, code, message));
    return;
  }
  protocol::Reader r(f.payload);
  switch (p.op) {
    case Op::kPing: {
      if (f.kind != Kind::kResult) return;
      std::string rev(r.bytes());
      answer(p.request, ok_line(p.id_json, ping_result(rev)));
      return;
    }
    case Op::kIdentity: {
      if (f.kind != Kind::kResult) return;
      helper::Identity id;
      id.user = r.bytes();
      id.home = r.bytes();
      id.os = r.bytes();
      id.arch = r.bytes();
      if (r.ok() && !r.at_end()) id.machine = r.bytes();  // a helper that says which machine
      if (r.done()) p.identity = std::move(id);
      else p.error = "the helper's identity answer is malformed";
      // Set on both outcomes: after a malformed answer the waiter finds `error` filled and no
      // identity.
      p.done = true;
      p.cv.notify_all();
      return;
    }
    case Op::kCompare: {
      if (f.kind != Kind::kResult) return;
      // The byte has to be read before done() is asked, which the order of the && ensures. Only a
      // well-formed 1 counts as the same content; a malformed payload counts as different.
      bool same = r.u8() == 1 && r.done();
      settle(p.request);
      settle_compare(p, same);
      return;
    }
    case Op::kStat:
    case Op::kWrite: {
      if (f.kind != Kind::kResult) return;
      protocol::Metadata m = protocol::get_metadata(r);
      std::optional<protocol::OwnerNotKept> owner;
      // The owner part is optional and only a write may carry it. It must be read before done() is
      // checked below; a stat with bytes left over is answered as malformed.
      if (p.op == Op::kWrite && r.ok() && !r.at_end()) owner = protocol::get_owner_not_kept(r);
      answer(p.request, r.done() ? ok_line(p.id_json, metadata_result(m, owner ? &*owner : nullptr))
                                 : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    // A read is a Result, then Body frames, then an End. `road` says where the bytes go: kWhole
    // gathers them in `line`, kWaiting does so until the line gets stdout, kStreaming hands each
    // chunk to the output, and kDone drops whatever still arrives.
    case Op::kRead: {
      if (f.kind == Kind::kResult) {
        if (p.has_body || p.road == Pending::Road::kDone) return;  // one Result only
        protocol::Metadata m = protocol::get_metadata(r);
        bool has_body = r.u8() != 0;
        if (!r.done()) {
          answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
          return;
        }
        std::string head = read_head(p.id_json, true);
        // Without a body the Result is the whole answer: the tail follows the head at once, which
        // leaves the body an empty string, and no End is needed.
        if (!has_body) {
          head += read_tail(m, p.path);
          head += kWholeReadEnd;
          answer(p.request, std::move(head));
          return;
        }
        if (m.size_bytes > options_.max_body_bytes) {
          // It grew between the helper's checks: refused before any of it
          // is sent, as a file too large at the start always is.
          send(Frame{Kind::kCancel, p.request, {}});
          answer(p.request, error_line(p.id_json, Code::kFileTooLarge,
                                       p.path + ": " + too_large(m.size_bytes, options_.max_body_bytes)));
          return;
        }
        // From here on Body and End frames are let through; before this they are dropped.
        p.has_body = true;
        if (m.size_bytes > protocol::kWholeAnswerBytes) {
          // The helper holds the chunks back until this line holds stdout.
          p.helper_waits = true;
          p.line = std::move(head);
          want_stream(sp);
          return;
        }
        // Room for the whole line up front: base64 takes 4 characters for every 3 bytes begun, so
        // 10 bytes need (10 + 2) / 3 * 4 = 16. The path and the 256 bytes are an allowance for the
        // tail.
        p.line = sys::buffer_for(head.size() + (m.size_bytes + 2) / 3 * 4 + p.path.size() * 2 + 256);
        // Copied, not moved: a move would replace the large buffer just made with the head's small
        // one.
        p.line = head;
        return;
      }
      if (!p.has_body || p.road == Pending::Road::kDone) return;
      if (f.kind == Kind::kBody) {
        // Counts raw bytes, not base64, because the body limit is in raw bytes and the End reports
        // this total as the size.
        p.body_bytes += f.payload.size();
        if (p.body_bytes > options_.max_body_bytes) {
          send(Frame{Kind::kCancel, p.request, {}});
          fail_read(p, Code::kFileTooLarge,
                    p.path + " grew while being read: " + too_large(p.body_bytes, options_.max_body_bytes));
          return;
        }
        switch (p.road) {
          case Pending::Road::kStreaming: {
            std::string piece;
            // The encoder lives across chunks, so up to two bytes may be left from the one before.
            // With 2 left over, a 4-byte chunk gives 8 characters, exactly 4 / 3 * 4 + 4.
            piece.reserve(f.payload.size() / 3 * 4 + 4);
            p.b64.append(piece, f.payload);
            // The credit travels with the piece instead of being given here, which ties the
            // helper's pace to the output's. The callback captures the request number, not `p`, so
            // it does not depend on the Pending still being there.
            const bool idle = out_->push_piece(*p.stream, std::move(piece), [this, n = p.request] { credit(n, 1); });
            // An idle output means the helper is the slower side, so one more chunk is allowed in
            // flight, up to the maximum window.
            if (idle && p.window < protocol::kMaxStreamWindow) {
              ++p.window;
              credit(p.request, 1);
            }
            return;
          }
          case Pending::Road::kWaiting:
            p.b64.append(p.line, f.payload);
            // No credit is given while waiting; `held` counts the chunks for which it is still
            // owed.
            ++p.held;
            return;
          case Pending::Road::kWhole:
            p.b64.append(p.line, f.payload);
            if (p.body_bytes > protocol::kWholeAnswerBytes) {
              // It grew past what is answered whole: the rest streams.
              ++p.held;
              want_stream(sp);
            } else {
              credit(p.request, 1);
            }
            return;
          case Pending::Road::kDone:
            return;
        }
        return;
      }
      if (f.kind == Kind::kEnd) {
        protocol::Metadata m = protocol::get_metadata(r);
        // The size is that of the bytes sent: a file that changed while
        // being read is reported as it was read.
        m.size_bytes = p.body_bytes;
        // The tail writes the metadata out, so the size must have been corrected before this call.
        finish_read(p, read_tail(m, p.path));
      }
      return;
    }
    case Op::kList: {
      if (f.kind == Kind::kBody) {
        while (r.ok() && !r.at_end()) {
          Pending::Entry e;
          e.name = r.bytes();
          uint8_t k = r.u8();
          // A kind this bridge has no value for becomes kOther instead of an enum value out of
          // range.
          e.kind = k <= protocol::kMaxFileKind ? static_cast<protocol::FileKind>(k) : protocol::FileKind::kOther;
          e.size = r.varint();
          e.mtime = r.i64();
          if (!r.ok()) break;
          // The fewest bytes an entry can take in the answer: its name,
          // the shortest kind, one digit for each number, the punctuation.
          p.entries_json_bytes += e.name.size() + 53;
          // A 4-byte name that is not UTF-8 adds 57 above and (4 + 2) / 3 * 4 + 13 = 21 here. The
          // sum must stay a lower bound, or a listing that fits would be refused.
          if (!text::is_valid_utf8(e.name)) p.entries_json_bytes += (e.name.size() + 2) / 3 * 4 + 13;
          p.entries.push_back(std::move(e));
        }
        if (p.entries_json_bytes > options_.max_body_bytes) {
          // Known too large already: the rest is neither fetched nor kept.
          send(Frame{Kind::kCancel, p.request, {}});
          p.entries = {};
          answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                       listing_too_large(p.path, p.entries_json_bytes, options_.max_body_bytes)));
          return;
        }
        credit(p.request, 1);
        return;
      }
      if (f.kind == Kind::kEnd) {
        // Names compare byte by byte, without regard to locale: "B" comes before "a".
        std::sort(p.entries.begin(), p.entries.end(),
                  [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
        std::string result = listing_result(p.entries);
        p.entries = {};
        // The running count was only a minimum, since numbers can have more digits and names may
        // need escapes, so the finished text is measured again.
        if (result.size() > options_.max_body_bytes) {
          answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                       listing_too_large(p.path, result.size(), options_.max_body_bytes)));
          return;
        }
        answer(p.request, ok_line(p.id_json, result));
      }
      return;
    }
    case Op::kMirror:
      // A mirror takes its frames itself; neither an answer nor a credit is given from here.
      if (p.mirror) {
        if (f.kind == Kind::kListing) p.mirror->on_batch(f.payload);
        if (f.kind == Kind::kEnd) p.mirror->on_end(f.payload);
        return;
      }
      // prefetch: only the bodies count.
      if (f.kind == Kind::kListing) {
        protocol::ListingBatch batch;
        std::string error;
        if (!protocol::decode_listing(f.payload, &batch, &error)) {
          send(Frame{Kind::kCancel, p.request, {}});
          answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed listing from the helper: " + error));
          return;
        }
        // Only bodies that put() accepts are counted, so the totals can be lower than what the
        // helper sent. Without a ticket nothing is stored, yet the request is still answered at
        // the End.
        for (const auto& b : batch.bodies)
          if (p.ticket && prefetch_.put(p.ticket->id->load(), join_below(p.prefetch_root, b.rel), b.metadata, b.bytes)) {
            ++p.files_prefetched;
            p.bytes_prefetched += b.bytes.size();
          }
        credit(p.request, 1);
      } else if (f.kind == Kind::kEnd) {
        answer(p.request, ok_line(p.id_json, prefetch_result(p.files_prefetched, p.bytes_prefetched)));
      }
      return;
    case Op::kWatchStart: {
      if (f.kind != Kind::kResult) return;
      auto helper_id = watch_started_id(f.payload);
      // A watch being started again already has its host id; only the helper's new id is noted for
      // the waiting thread.
      if (p.restart) {
        if (helper_id) p.restarted_id = *helper_id;
        else p.restart_failure = WatchBook::Failure{Code::kHelperFailed, "malformed answer from the helper"};
        p.done = true;
        p.cv.notify_all();
        return;
      }
      // A trial run with host id 0: the watch is entered in the books only if the payload can be
      // turned into an answer. The result is then made again with the real host id.
      auto result = helper_id ? watch_result(p.op, f.payload, 0) : std::nullopt;
      if (result) {
        uint64_t host_id = watches_.add(*helper_id, p.payload);
        prefetch_.note_watch(host_id, p.path);
        result = watch_result(p.op, f.payload, host_id);
      }
      answer(p.request, result ? ok_line(p.id_json, *result)
                               : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    case Op::kWatchStop: {
      if (f.kind != Kind::kResult) return;
      // The books change only on a well-formed answer; after a malformed one the watch stays
      // known.
      auto result = watch_result(p.op, f.payload);
      if (result) watches_.remove(p.watch_host);
      if (result) prefetch_.forget_watch(p.watch_host);
      answer(p.request, result ? ok_line(p.id_json, *result)
                               : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      return;
    }
    case Op::kWatchPoll: {
      // The events gather in `line` until the End; the helper sends them
      // without waiting for credit, bounded by what its journal keeps.
      std::optional<std::string> watch_root;
      if (f.kind != Kind::kError) watch_root = prefetch_.watch_root(p.watch_host);
      // Done before any answer below, so that the host cannot hear of a change before the prefetch
      // store does.
      if (f.kind == Kind::kBody && watch_root) touch_watch_events(prefetch_, *watch_root, f.payload);
      if (f.kind == Kind::kEnd && watch_root) {
        protocol::Reader end(f.payload);
        // The flags byte comes after this varint, which is read only to get past it.
        end.varint();
        // A snapshot says nothing of what is gone: all of it may have changed.
        if ((end.u8() & protocol::kPollSnapshot) != 0 && end.ok()) prefetch_.touch_below(*watch_root);
      }
      // This test also does the work: append_watch_events adds the events to `line`, so it must
      // run for each Body and before the size check that follows.
      if (f.kind == Kind::kBody && !append_watch_events(f.payload, p.line)) {
        send(Frame{Kind::kCancel, p.request, {}});
        answer(p.request, error_line(p.id_json, Code::kHelperFailed, "malformed events from the helper"));
      } else if (f.kind == Kind::kBody && p.line.size() > options_.max_body_bytes) {
        send(Frame{Kind::kCancel, p.request, {}});
        p.line = std::string();
        answer(p.request, error_line(p.id_json, Code::kListingTooLarge,
                                     "the events take more than the body limit of " +
                                         std::to_string(options_.max_body_bytes) + " bytes; ask for fewer"));
      } else if (f.kind == Kind::kEnd) {
        // The End's payload completes the result, so the gathered events are needed up to here and
        // released right after.
        auto result = watch_poll_result(p.line, f.payload);
        p.line = std::string();
        protocol::Reader end(f.payload);
        end.varint();
        // A snapshot counts as a resync only when the host gets a usable result from it.
        if (result && (end.u8() & protocol::kPollSnapshot) != 0) watches_.resynced(p.watch_host);
        answer(p.request, result ? ok_line(p.id_json, *result)
                                 : error_line(p.id_json, Code::kHelperFailed, "malformed answer from the helper"));
      }
      return;
    }
  }
}

}  // namespace trovanel::bridge_program
