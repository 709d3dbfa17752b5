// Frames over descriptors.
#include "protocol/frame_io.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "sys/io.h"
#include "sys/os_error.h"

namespace trovanel::protocol {

// Handles the text banner and the binary frames that follow it on a descriptor. read_banner()
// skips earlier output until the banner line and keeps the bytes read past it, which must be given
// to the FrameReader as pending or its first frame would lack its start. next() fills the buffer
// with a header, then with the announced payload, and consumes both together. Outgoing frames go
// to one of two QueuedWriter lanes, chosen by send().
std::string banner_line(const std::vector<std::string>& capabilities) {
  std::string line(kBannerMagic);
  line += ' ';
  line += std::to_string(kProtocolVersion);
  line += ' ';
  line += kHelperRevision;
  line += ' ';
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) line += ',';
    line += capabilities[i];
  }
  return line;
}

std::optional<Banner> parse_banner(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  // Three words are enough because banner_line() with no capabilities ends in a space, leaving no
  // fourth word.
  if (words.size() < 3 || words.size() > 4 || words[0] != kBannerMagic) return std::nullopt;
  Banner b;
  auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(),
                                 b.protocol_version);
  // The number must fill the whole word: from_chars() would accept the 3 of "3x" and leave p at
  // the x.
  if (ec != std::errc() || p != words[1].data() + words[1].size()) return std::nullopt;
  b.revision = words[2];
  if (words.size() == 4) {
    std::string_view caps = words[3];
    size_t k = 0;
    while (k <= caps.size()) {
      size_t e = caps.find(',', k);
      if (e == std::string_view::npos) e = caps.size();
      if (e > k) b.capabilities.emplace_back(caps.substr(k, e - k));
      k = e + 1;
    }
  }
  return b;
}

BannerStatus read_banner(int fd, size_t limit, BannerRead* out) {
  sys::ReadBuffer buf;
  size_t line_start = 0;
  std::string prefix = std::string(kBannerMagic) + " ";
  for (;;) {
    // Look at every complete line read so far.
    std::string_view held = buf.view();
    for (;;) {
      // line_start is an offset, not a pointer, so it stays valid when the next read changes the
      // buffer; lines already examined are not searched again.
      size_t nl = held.find('\n', line_start);
      if (nl == std::string_view::npos) break;
      std::string_view line = held.substr(line_start, nl - line_start);
      if (line.substr(0, prefix.size()) == prefix) {
        out->noise = std::string(held.substr(0, line_start));
        out->line = std::string(line);
        if (!out->line.empty() && out->line.back() == '\r') out->line.pop_back();
        out->rest = std::string(held.substr(nl + 1));
        return BannerStatus::kFound;
      }
      line_start = nl + 1;
    }
    if (line_start > limit) {
      out->noise = std::string(held.substr(0, line_start));
      return BannerStatus::kTooMuchNoise;
    }
    long n = buf.read_from(fd, 4096);
    if (n <= 0) {
      out->noise = std::string(buf.view());
      return n < 0 ? BannerStatus::kReadError : BannerStatus::kEnded;
    }
    // A line without its LF never moves line_start, so its length is bounded separately; otherwise
    // a stream with no LF would grow the buffer without end.
    if (buf.size() - line_start > limit + prefix.size() + 4096) {
      out->noise = std::string(buf.view());
      return BannerStatus::kTooMuchNoise;
    }
  }
}

// Succeeds once at least want bytes are held; extra bytes stay for the next frame. clean_end
// becomes true only if the stream ends with the buffer empty.
bool FrameReader::fill(size_t want, std::string* error, bool* clean_end) {
  // A buffer that grew for one large frame is not kept for small ones.
  buf_.release_if_over(kKeptBytes);
  while (buf_.size() < want) {
    // Read generously: a body chunk arrives in one or two reads.
    long n = buf_.read_from(fd_, std::max<size_t>(want - buf_.size(), kReadBytes));
    if (n < 0) {
      *error = "read failed: " + sys::os_error_text(errno);
      return false;
    }
    if (n == 0) {
      *clean_end = buf_.empty();
      if (!*clean_end) *error = "stream ended inside a frame";
      return false;
    }
  }
  return true;
}

FrameReader::Status FrameReader::next(Frame& f, std::string* error) {
  bool clean_end = false;
  if (!fill(kFrameHeaderSize, error, &clean_end)) return clean_end ? Status::kEnd : Status::kBroken;
  auto h = parse_header(reinterpret_cast<const unsigned char*>(buf_.data()));
  if (!h) {
    *error = "malformed frame header";
    return Status::kBroken;
  }
  // want counts from the start of the buffer, where the header still lies, since nothing is
  // consumed until the frame is whole.
  if (!fill(kFrameHeaderSize + h->length, error, &clean_end)) {
    if (clean_end || error->empty()) *error = "stream ended inside a frame";
    return Status::kBroken;
  }
  f.kind = h->kind;
  f.request = h->request;
  f.payload.assign(buf_.data() + kFrameHeaderSize, h->length);
  buf_.consume(kFrameHeaderSize + h->length);
  return Status::kFrame;
}

namespace {

sys::QueuedWriter::Options frame_options() {
  sys::QueuedWriter::Options o;
  o.lanes = 2;  // priority, then bulk
  o.batch = 32;
  // Every waiting priority frame first; bulk frames only a few at a time,
  // so priority frames that arrive meanwhile wait for little.
  o.lane_take = {SIZE_MAX, 2};
  return o;
}

}  // namespace

FrameWriter::FrameWriter(int fd) : out_(fd, frame_options()) {}

void FrameWriter::send(Frame f, bool bulk) {
  unsigned char h[kFrameHeaderSize];
  // The length field has 32 bits and parse_header() at the other end refuses more than
  // kMaxFramePayload, so callers must split larger bodies beforehand.
  put_header(h, f.kind, f.request, static_cast<uint32_t>(f.payload.size()));
  out_.push(bulk ? 1 : 0, std::string_view(reinterpret_cast<const char*>(h), sizeof h),
            std::move(f.payload), !bulk);
}

}  // namespace trovanel::protocol
