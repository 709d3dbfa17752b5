// Mirror listing batches: the remote tree as records of names relative to
// their parent folder, compressed with zlib on the wire.
//
// Records, each opened by a varint (value << 3 | tag):
//   Section      value = folder id: the records after it are in that folder
//   File         value = name length, name
//   StampedFile  as File, then varint size and varint mtime in nanoseconds
//                (a refresh asks for them: it compares them with the
//                mirror's files)
//   Dir          value = name length, name, varint id of the new folder
//   DeferredDir  as Dir; the folder is created but not entered
//   Failure      value = folder id, name (empty: the folder itself), message
//   Body         value = path length, the path relative to the root ("/"
//                between names), metadata, bytes: a file read ahead
// Folder 0 is the mirror root. A folder's Dir record always travels in an
// earlier batch than the first Section of that folder, so the bridge can
// create folders top-down while the walk goes on.
//
// Payload: u8 encoding (0 raw, 1 zlib), varint raw length, the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace trovanel::protocol {

enum class RecordTag : uint8_t {
  kSection = 1,
  kFile = 2,
  kDir = 3,
  kDeferredDir = 4,
  kFailure = 5,
  kStampedFile = 6,
  kBody = 7,
};

// Largest raw batch a decoder accepts: a builder stops well below it.
inline constexpr size_t kMaxListingRaw = 4u << 20;

class ListingBuilder {
 public:
  void section(uint64_t dir_id);
  void file(std::string_view name);
  void file(std::string_view name, uint64_t size, int64_t mtime_ns);
  void dir(std::string_view name, uint64_t id, bool deferred);
  void failure(uint64_t dir_id, std::string_view name, std::string_view message);
  void body(std::string_view rel, const Metadata& m, std::string_view bytes);
  size_t raw_size() const { return raw_.size(); }
  bool empty() const { return raw_.empty(); }
  // Raw bytes at which the batch should go: a batch of names goes small,
  // so the bridge lays the tree down early; one carrying bodies fills up
  // to kPrefetchFileCap, so the mirror's credit window carries bodies at
  // the link's rate.
  size_t send_at() const { return has_bodies_ ? kPrefetchFileCap : kListingBatchBytes; }
  // The frame payload; the builder is empty afterwards.
  std::string finish(bool compress);

 private:
  std::string raw_;
  bool has_bodies_ = false;
};

struct ListingSub {
  std::string_view name;
  uint64_t id;
  bool deferred;
};
// A file's size and modification time as the walk saw them; known only in
// a StampedFile record.
struct ListingStamp {
  bool known = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // two's complement on the wire: before 1970 is negative
};
struct ListingSection {
  uint64_t dir_id = 0;
  std::vector<std::string_view> files;
  std::vector<ListingStamp> stamps;  // one per file
  std::vector<ListingSub> dirs;
};
struct ListingFailure {
  uint64_t dir_id;
  std::string_view name;
  std::string_view message;
};
struct ListingBody {
  std::string_view rel;
  Metadata metadata;
  std::string_view bytes;
};
// Views point into raw.
struct ListingBatch {
  std::string raw;
  std::vector<ListingSection> sections;
  std::vector<ListingFailure> failures;
  std::vector<ListingBody> bodies;
  size_t entries = 0;  // files and folders
};
bool decode_listing(std::string_view payload, ListingBatch* out, std::string* error);

// The End trailer of a mirror: what the helper counted but did not send.
struct MirrorSummary {
  uint64_t pruned = 0;   // .git and __extern entries
  uint64_t skipped = 0;  // links and other kinds: scanned, never laid down
  bool truncated = false;
};
std::string summary_payload(const MirrorSummary& s);
bool parse_summary(std::string_view payload, MirrorSummary* out);

}  // namespace trovanel::protocol
