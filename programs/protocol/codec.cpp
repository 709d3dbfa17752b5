// Frame headers, the payload codec, metadata and error codes.
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "protocol/protocol.h"
#include "wire/names.h"

namespace trovanel::protocol {
namespace {

// Turns frame headers, metadata, watch events and errors into bytes and back. Fixed-width integers
// are little-endian through put_le() and get_le(); counts and sizes in payloads go out as varints
// of seven bits a byte, and strings as a length plus their bytes. The put_ functions for metadata,
// owners and watch events have get_ twins that must read the same fields in the same order,
// because nothing in the bytes names them. A Reader that runs short yields zeros and empty strings
// from then on, so a caller can decode everything first and check once.
void put_le(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Indexed by the numeric FileKind, so the names must keep the enum's order and the catch-all must
// stay last: file_kind_name() falls back to that entry.
constexpr std::array<std::string_view, kMaxFileKind + 1> kFileKindNames = {
    wire::kind::kRegularFile, wire::kind::kDirectory,  wire::kind::kSymlink,     wire::kind::kFifo,
    wire::kind::kSocket,      wire::kind::kCharDevice, wire::kind::kBlockDevice, wire::kind::kOther};

// code_info() uses the numeric code as the row index without comparing the row's own code, so a
// new code needs its row at exactly that position.
constexpr std::array<CodeInfo, kMaxCode + 1> kCodes = {{
    {Code::kSshFailed, "ssh_failed", true},
    {Code::kHelperInstallFailed, "helper_install_failed", true},
    {Code::kHelperRevisionUnavailable, "helper_revision_unavailable", false},
    {Code::kUnsupportedRemote, "unsupported_remote", false},
    {Code::kHelperFailed, "helper_failed", true},
    {Code::kInvalidPath, "invalid_path", false},
    {Code::kFileReadFailed, "file_read_failed", false},
    {Code::kFileTooLarge, "file_too_large", false},
    {Code::kFileWriteFailed, "file_write_failed", false},
    {Code::kWriteConflict, "write_conflict", false},
    {Code::kUnknownMethod, "unknown_method", false},
    {Code::kBadRequest, "bad_request", false},
    {Code::kTimeout, "timeout", true},
    {Code::kListingTooLarge, "listing_too_large", false},
    {Code::kFileReadOnly, "file_read_only", false},
    {Code::kLinkLost, "link_lost", true},
    {Code::kRemoteChanged, "remote_changed", true},
    {Code::kReconnectWindowPassed, "reconnect_window_passed", true},
    {Code::kUnknownWatch, "unknown_watch", false},
}};

}  // namespace

void put_header(unsigned char (&h)[kFrameHeaderSize], Kind kind, uint64_t request,
                uint32_t length) {
  std::memset(h, 0, sizeof h);
  put_le(h, length, 4);
  h[4] = static_cast<unsigned char>(kind);
  put_le(h + 8, request, 8);
}

void append_header(std::string& out, Kind kind, uint64_t request, uint32_t length) {
  unsigned char h[kFrameHeaderSize];
  put_header(h, kind, request, length);
  out.append(reinterpret_cast<const char*>(h), sizeof h);
}

// Layout: payload length in bytes 0 to 3, kind in 4, zeros in 5 to 7, request in 8 to 15. The
// caller must supply the whole header, as no length is passed to check against.
std::optional<Header> parse_header(const unsigned char* p) {
  uint32_t length = static_cast<uint32_t>(get_le(p, 4));
  uint8_t kind = p[4];
  if (kind == 0 || kind > kMaxKind || p[5] != 0 || p[6] != 0 || p[7] != 0) return std::nullopt;
  // Checked here, before FrameReader::next() waits for and buffers that many bytes on the word of
  // the header.
  if (length > kMaxFramePayload) return std::nullopt;
  return Header{static_cast<Kind>(kind), get_le(p + 8, 8), length};
}

void Writer::u32(uint32_t v) {
  unsigned char b[4];
  put_le(b, v, 4);
  out_.append(reinterpret_cast<const char*>(b), 4);
}

void Writer::u64(uint64_t v) {
  unsigned char b[8];
  put_le(b, v, 8);
  out_.append(reinterpret_cast<const char*>(b), 8);
}

// The lowest seven bits go first, with 0x80 marking that more follow: 300 is written as 0xAC 0x02,
// and 0 still takes one byte.
void Writer::varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::bytes(std::string_view s) {
  varint(s.size());
  out_.append(s);
}

// Failure is sticky: once ok_ is false every later take() fails too, even one that would fit. pos_
// advances only after a check, so the subtraction cannot wrap.
bool Reader::take(size_t n) {
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return static_cast<uint8_t>(in_[pos_++]);
}

uint32_t Reader::u32() {
  if (!take(4)) return 0;
  auto v = get_le(reinterpret_cast<const unsigned char*>(in_.data() + pos_), 4);
  pos_ += 4;
  return static_cast<uint32_t>(v);
}

uint64_t Reader::u64() {
  if (!take(8)) return 0;
  auto v = get_le(reinterpret_cast<const unsigned char*>(in_.data() + pos_), 8);
  pos_ += 8;
  return v;
}

uint64_t Reader::varint() {
  uint64_t v = 0;
  // Shifts 0 to 63 allow ten bytes, enough for 64 bits; a tenth byte that still announces another
  // makes the reader fail.
  for (int shift = 0; shift < 64; shift += 7) {
    if (!take(1)) return 0;
    auto b = static_cast<uint8_t>(in_[pos_++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  ok_ = false;
  return 0;
}

std::string_view Reader::bytes() { return raw(varint()); }

// The result is a view into the input, so it lasts only as long as that buffer. Comparing n with
// what remains, instead of adding it to pos_, keeps a huge announced length from wrapping around.
std::string_view Reader::raw(uint64_t n) {
  if (!ok_ || n > in_.size() - pos_) {
    ok_ = false;
    return {};
  }
  std::string_view s = in_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string_view file_kind_name(FileKind k) {
  auto i = static_cast<uint8_t>(k);
  return i <= kMaxFileKind ? kFileKindNames[i] : kFileKindNames[kMaxFileKind];
}

FileKind file_kind_of_mode(uint32_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  if (S_ISFIFO(m)) return FileKind::kFifo;
  if (S_ISSOCK(m)) return FileKind::kSocket;
  if (S_ISCHR(m)) return FileKind::kCharDevice;
  if (S_ISBLK(m)) return FileKind::kBlockDevice;
  return FileKind::kOther;
}

void put_metadata(Writer& w, const Metadata& m) {
  w.u8(static_cast<uint8_t>(m.kind));
  w.varint(m.size_bytes);
  w.i64(m.mtime_ns);
  w.varint(m.mode);
}

// Unknown kinds become kOther rather than an error, and the mode is cut to its permission, set-id
// and sticky bits. A short input shows only in the reader's state, which the caller has to check.
Metadata get_metadata(Reader& r) {
  Metadata m;
  uint8_t k = r.u8();
  m.kind = k <= kMaxFileKind ? static_cast<FileKind>(k) : FileKind::kOther;
  m.size_bytes = r.varint();
  m.mtime_ns = r.i64();
  m.mode = static_cast<uint32_t>(r.varint() & 07777);
  return m;
}

void put_owner_not_kept(Writer& w, const OwnerNotKept& o) {
  w.varint(o.previous_uid);
  w.varint(o.previous_gid);
  w.varint(o.uid);
  w.varint(o.gid);
  w.bytes(o.message);
}

OwnerNotKept get_owner_not_kept(Reader& r) {
  OwnerNotKept o;
  o.previous_uid = static_cast<uint32_t>(r.varint());
  o.previous_gid = static_cast<uint32_t>(r.varint());
  o.uid = static_cast<uint32_t>(r.varint());
  o.gid = static_cast<uint32_t>(r.varint());
  o.message = r.bytes();
  return o;
}

std::string_view watch_mode_name(WatchMode m) {
  switch (m) {
    case WatchMode::kNotify: return "notify";
    case WatchMode::kScan: return "scan";
    case WatchMode::kMixed: return "mixed";
  }
  return "scan";
}

std::string_view watch_kind_name(WatchKind k) {
  switch (k) {
    case WatchKind::kCreated: return "created";
    case WatchKind::kChanged: return "changed";
    case WatchKind::kRemoved: return "removed";
  }
  return "changed";
}

void put_watch_event(Writer& w, const WatchEvent& e) {
  w.varint(e.seq);
  w.bytes(e.path);
  w.u8(static_cast<uint8_t>(e.kind));
  w.u8(e.flags);
  w.varint(e.size_bytes);
  w.i64(e.mtime_ns);
}

WatchEvent get_watch_event(Reader& r) {
  WatchEvent e;
  e.seq = r.varint();
  e.path = r.bytes();
  uint8_t k = r.u8();
  // The test relies on kRemoved being the highest kind; a larger byte is read as kChanged, so the
  // event is kept instead of refused.
  e.kind = k <= static_cast<uint8_t>(WatchKind::kRemoved) ? static_cast<WatchKind>(k) : WatchKind::kChanged;
  e.flags = r.u8();
  e.size_bytes = r.varint();
  e.mtime_ns = r.i64();
  return e;
}

const CodeInfo& code_info(Code c) {
  auto i = static_cast<uint8_t>(c);
  // A number beyond the table gets the kHelperFailed row, so the returned reference is valid for
  // any Code.
  return kCodes[i <= kMaxCode ? i : static_cast<uint8_t>(Code::kHelperFailed)];
}

std::optional<Code> code_of_text(std::string_view text) {
  for (const auto& c : kCodes)
    if (c.text == text) return c.code;
  return std::nullopt;
}

std::string error_payload(Code code, std::string_view message) {
  std::string out;
  Writer w(out);
  w.u8(static_cast<uint8_t>(code));
  w.bytes(message);
  return out;
}

std::optional<ErrorInfo> parse_error_payload(std::string_view payload) {
  Reader r(payload);
  uint8_t c = r.u8();
  std::string_view message = r.bytes();
  if (!r.done() || c > kMaxCode) return std::nullopt;
  return ErrorInfo{static_cast<Code>(c), std::string(message)};
}

}  // namespace trovanel::protocol
