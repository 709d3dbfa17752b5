// The frame protocol between trovanel-bridge and trovanel-helper: constants,
// frame kinds and operations, the metadata record, the error codes, and the
// small binary codec the payloads are written in. Both ends include this
// file; its numbers are the wire.
//
// The helper first writes one text line, the banner
//   TROVANEL-HELPER <protocol_version> <revision> <capabilities,...>\n
// and then only frames. A frame is a 16-byte header, all little-endian:
//   u32 payload length, u8 kind, u8 flags (0), u16 reserved (0),
//   u64 request number
// followed by the payload. The bridge numbers requests; every frame of a
// request (its Request, Body and End frames one way, Result, Body, Listing,
// End or Error the other) carries that number, so answers travel in any
// order and the frames of different requests interleave freely.
//
// Flow control: Body and Listing frames from the helper spend one credit of
// their request; the bridge hands credits back (Credit frames) once it has
// used a frame. A request starts with kStreamWindow credits (mirror:
// kMirrorWindow); across requests the helper keeps at most kTotalWindow
// body chunks unacknowledged, except that a request with nothing in flight
// may always send one, so a small read never waits behind a large one.
// A read of a file larger than kWholeAnswerBytes starts with no credit at
// all: the bridge streams such an answer to its host as it arrives, one at
// a time, and grants the window when that answer's turn comes, so a large
// read waiting for its turn holds nothing on either side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trovanel/trovanel.h"

namespace trovanel::protocol {

inline constexpr int kProtocolVersion = 1;
// Written once, in the public header, so a host compiled against it passes
// the revision this bridge carries.
inline constexpr std::string_view kHelperRevision = TROVANEL_HELPER_REVISION;
inline constexpr std::string_view kBridgeVersion = TROVANEL_PROGRAMS_VERSION;
inline constexpr std::string_view kBannerMagic = "TROVANEL-HELPER";
// How much text (login-shell noise) may precede the banner.
inline constexpr size_t kBannerSearchLimit = 64 * 1024;

inline constexpr size_t kFrameHeaderSize = 16;
// Large enough for a body chunk or a listing batch and its small prefix;
// anything longer is a broken stream.
inline constexpr uint32_t kMaxFramePayload = (1u << 20) + 4096;
inline constexpr size_t kChunkBytes = 256 * 1024;
// The most content a Compare request carries: with its path it stays in
// one frame.
inline constexpr size_t kCompareMaxBytes = 1u << 20;
inline constexpr uint32_t kStreamWindow = 8;
inline constexpr uint32_t kMirrorWindow = 8;
inline constexpr uint32_t kTotalWindow = 32;
// The most a streamed read's window grows to (the bridge grants more while
// its stdout waits for chunks): the helper's total window, 8 MiB.
inline constexpr uint32_t kMaxStreamWindow = kTotalWindow;
// Reads of files up to this size are answered whole; larger ones stream.
inline constexpr uint64_t kWholeAnswerBytes = 1u << 20;
// Raw bytes of names gathered before a listing batch is sent.
inline constexpr size_t kListingBatchBytes = 48 * 1024;
// A helper whose banner lists this capability sends, right after the banner
// and unasked, the Result of an Identity request numbered
// kPushedIdentityRequest (a number the bridge never gives a request): the
// start then needs no round trip of its own to learn who the helper runs as.
inline constexpr std::string_view kIdentityFirstCapability = "identity-first";
inline constexpr uint64_t kPushedIdentityRequest = 0;

enum class Kind : uint8_t {
  kRequest = 1,  // bridge -> helper: Op byte, then the op's fields
  kResult = 2,   // helper -> bridge: the op's result fields
  kBody = 3,     // either way: a chunk of file bytes, or of dir/list entries
  kListing = 4,  // helper -> bridge: one mirror listing batch
  kEnd = 5,      // either way: the stream is complete (op-specific trailer)
  kError = 6,    // helper -> bridge: the request failed; nothing follows
  kCredit = 7,   // bridge -> helper: u32 frames used
  kCancel = 8,   // bridge -> helper: stop the request, send nothing more
};
inline constexpr uint8_t kMaxKind = 8;

enum class Op : uint8_t {
  kPing = 1,      // -> Result: revision
  kIdentity = 2,  // -> Result: user, home, os, arch, machine (optional)
  kStat = 3,      // path -> Result: metadata
  kRead = 4,      // path, max_bytes -> Result: metadata, Body*, End: metadata
  kWrite = 5,     // path, flags, expect, size; then Body*, End -> Result: metadata
                  // and, when the replaced file's owner or group could not be
                  // kept, an OwnerNotKept record (below)
  kList = 6,      // path -> Body* (entries), End
  // root, entry_limit, flags, defer names, and with kMirrorPrefetch: file
  // names, paths below the root, max_file_bytes, max_total_bytes
  // -> Listing*, End: summary
  kMirror = 7,
  // root, excluded folder names -> Result: watch id, WatchMode, watched
  // folders, scanned folders
  kWatchStart = 8,
  // watch id, after, wait_ms, max_events -> Body* (watch event records),
  // End: next, u8 poll flags. Answered once events past `after` exist or wait_ms
  // passed; a Cancel drops it unanswered.
  kWatchPoll = 9,
  kWatchStop = 10,  // watch id -> Result (empty)
  // path, bytes -> Result: u8 1 when the file is a regular file holding
  // exactly those bytes, else 0 (a mirror refresh's check of a file whose
  // time differs but whose size does not)
  kCompare = 11,
};


// Write flags.
inline constexpr uint8_t kWriteCreateParents = 1;
inline constexpr uint8_t kWriteHasExpect = 2;
// Replace the target even when its mode bits say it is read-only.
inline constexpr uint8_t kWriteForce = 4;
// Mirror flags.
inline constexpr uint8_t kMirrorCompress = 1;
// Files as StampedFile records (listing.h), for a refresh.
inline constexpr uint8_t kMirrorStamps = 2;
// Read-ahead: the request carries the prefetch fields, and the listing
// Body records of the files they name.
inline constexpr uint8_t kMirrorPrefetch = 4;
// Read-ahead only: no File records, and no walk at all without names.
inline constexpr uint8_t kMirrorBodiesOnly = 8;
// The largest body read ahead: a Body record travels alone in its batch
// when it must, and even incompressible it stays within one frame.
inline constexpr uint64_t kPrefetchFileCap = 512 * 1024;

struct Frame {
  Kind kind = Kind::kRequest;
  uint64_t request = 0;
  std::string payload;
};

// The 16-byte header for a payload of `length` bytes, appended to out.
void append_header(std::string& out, Kind kind, uint64_t request, uint32_t length);
// The same header into h.
void put_header(unsigned char (&h)[kFrameHeaderSize], Kind kind, uint64_t request,
                uint32_t length);

struct Header {
  Kind kind;
  uint64_t request;
  uint32_t length;
};
// nullopt when the header is not one this protocol writes (unknown kind,
// flags or reserved bits set, payload too long).
std::optional<Header> parse_header(const unsigned char* p);

// ---- payload codec ------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void varint(uint64_t v);
  // A varint length, then the bytes.
  void bytes(std::string_view s);

 private:
  std::string& out_;
};

// Reads what Writer wrote. A read past the end, or a varint that does not
// end, fails the reader for good: callers check ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int64_t i64() { return static_cast<int64_t>(u64()); }
  uint64_t varint();
  std::string_view bytes();
  // The next n bytes, without a length prefix.
  std::string_view raw(uint64_t n);
  // Everything not read yet.
  std::string_view rest() const { return ok_ ? in_.substr(pos_) : std::string_view(); }
  bool ok() const { return ok_; }
  // ok and nothing left over.
  bool done() const { return ok_ && pos_ == in_.size(); }
  bool at_end() const { return pos_ >= in_.size(); }

 private:
  bool take(size_t n);
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- file metadata ------------------------------------------------------

enum class FileKind : uint8_t {
  kRegular = 0,
  kDirectory = 1,
  kSymlink = 2,
  kFifo = 3,
  kSocket = 4,
  kCharDevice = 5,
  kBlockDevice = 6,
  kOther = 7,
};
inline constexpr uint8_t kMaxFileKind = 7;
// The names the bridge answers with ("regular_file", "directory", ...).
std::string_view file_kind_name(FileKind k);
FileKind file_kind_of_mode(uint32_t st_mode);

struct Metadata {
  FileKind kind = FileKind::kOther;
  uint64_t size_bytes = 0;
  int64_t mtime_ns = 0;
  uint32_t mode = 0;  // permission bits, 0 to 07777
};
void put_metadata(Writer& w, const Metadata& m);
Metadata get_metadata(Reader& r);  // check r.ok()

// After a write's metadata: the replaced file's owner and group, what the
// new file got instead, and why. Sent only then: metadata alone means the
// owner and group were kept, or there was no file to replace.
struct OwnerNotKept {
  uint32_t previous_uid = 0, previous_gid = 0;
  uint32_t uid = 0, gid = 0;
  std::string message;
};
void put_owner_not_kept(Writer& w, const OwnerNotKept& o);
OwnerNotKept get_owner_not_kept(Reader& r);  // check r.ok()

// ---- watches ----------------------------------------------------------

// How a watch learns of changes.
enum class WatchMode : uint8_t { kNotify = 0, kScan = 1, kMixed = 2 };
std::string_view watch_mode_name(WatchMode m);
enum class WatchKind : uint8_t { kCreated = 0, kChanged = 1, kRemoved = 2 };
std::string_view watch_kind_name(WatchKind k);
// A watch event record: varint seq, bytes path (relative to the root),
// u8 WatchKind, u8 flags (below), varint size_bytes, i64 mtime_ns.
inline constexpr uint8_t kEventIsDir = 1;
inline constexpr uint8_t kEventPresent = 2;  // size and mtime hold (not removed)
inline constexpr uint8_t kEventSelf = 4;     // made by this process's file/write
inline constexpr uint8_t kEventResync = 8;   // found by a rescan
// The flags of a poll's End, after its `next`.
inline constexpr uint8_t kPollResync = 1;
inline constexpr uint8_t kPollSnapshot = 2;  // the events are the whole present state
struct WatchEvent {
  uint64_t seq = 0;
  std::string path;
  WatchKind kind = WatchKind::kChanged;
  uint8_t flags = 0;
  uint64_t size_bytes = 0;
  int64_t mtime_ns = 0;
};
void put_watch_event(Writer& w, const WatchEvent& e);
WatchEvent get_watch_event(Reader& r);  // check r.ok()

// ---- errors -------------------------------------------------------------

enum class Code : uint8_t {
  kSshFailed,
  kHelperInstallFailed,
  kHelperRevisionUnavailable,
  kUnsupportedRemote,
  kHelperFailed,
  kInvalidPath,
  kFileReadFailed,
  kFileTooLarge,
  kFileWriteFailed,
  kWriteConflict,
  kUnknownMethod,
  kBadRequest,
  kTimeout,
  kListingTooLarge,
  kFileReadOnly,
  kLinkLost,
  kRemoteChanged,
  kReconnectWindowPassed,
  kUnknownWatch,
};
inline constexpr uint8_t kMaxCode = static_cast<uint8_t>(Code::kUnknownWatch);
struct CodeInfo {
  Code code;
  std::string_view text;  // lower snake case, as answers carry it
  bool retryable;
};
const CodeInfo& code_info(Code c);
std::optional<Code> code_of_text(std::string_view text);

// Error payload: u8 code, message bytes.
std::string error_payload(Code code, std::string_view message);
struct ErrorInfo {
  Code code;
  std::string message;
};
std::optional<ErrorInfo> parse_error_payload(std::string_view payload);

}  // namespace trovanel::protocol
