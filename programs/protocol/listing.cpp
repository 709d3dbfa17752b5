// Mirror listing batches.
#include "protocol/listing.h"

#include <zlib.h>

#include "protocol/protocol.h"

namespace trovanel::protocol {
namespace {

// Packs a directory listing into batches of records and unpacks them again. A record starts with
// one varint holding a value and, in its low three bits, a tag: a five-byte name gives 5 << 3 = 40
// plus the tag. ListingBuilder appends records to raw_ until finish() puts them, compressed or
// plain, behind an encoding byte and the raw size; decode_listing() reverses that and sorts the
// records into sections, failures and bodies. File and directory records belong to the latest
// section, so section() must come before them.
void head(std::string& raw, uint64_t value, RecordTag tag) {
  Writer(raw).varint(value << 3 | static_cast<uint64_t>(tag));
}

}  // namespace

void ListingBuilder::section(uint64_t dir_id) { head(raw_, dir_id, RecordTag::kSection); }

void ListingBuilder::file(std::string_view name) {
  head(raw_, name.size(), RecordTag::kFile);
  raw_.append(name);
}

void ListingBuilder::file(std::string_view name, uint64_t size, int64_t mtime_ns) {
  head(raw_, name.size(), RecordTag::kStampedFile);
  raw_.append(name);
  Writer w(raw_);
  w.varint(size);
  // The cast keeps a time before 1970 intact: -1 travels as the largest 64-bit value in ten bytes,
  // and decode_listing() casts it back.
  w.varint(static_cast<uint64_t>(mtime_ns));
}

void ListingBuilder::dir(std::string_view name, uint64_t id, bool deferred) {
  head(raw_, name.size(), deferred ? RecordTag::kDeferredDir : RecordTag::kDir);
  raw_.append(name);
  Writer(raw_).varint(id);
}

// The head carries the directory's id rather than a name length, so a failure needs no section
// before it and its name brings its own length.
void ListingBuilder::failure(uint64_t dir_id, std::string_view name, std::string_view message) {
  head(raw_, dir_id, RecordTag::kFailure);
  Writer w(raw_);
  w.bytes(name);
  w.bytes(message);
}

void ListingBuilder::body(std::string_view rel, const Metadata& m, std::string_view bytes) {
  head(raw_, rel.size(), RecordTag::kBody);
  raw_.append(rel);
  Writer w(raw_);
  put_metadata(w, m);
  w.bytes(bytes);
  has_bodies_ = true;
}

std::string ListingBuilder::finish(bool compress) {
  std::string out;
  Writer w(out);
  if (compress) {
    uLongf cap = compressBound(static_cast<uLong>(raw_.size()));
    std::string z(cap, '\0');
    // Level 1: the listing is highly redundant and the walk must not wait on
    // the compressor; higher levels buy little on names.
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &cap,
                  reinterpret_cast<const Bytef*>(raw_.data()), static_cast<uLong>(raw_.size()),
                  1) == Z_OK) {
      w.u8(1);
      w.varint(raw_.size());
      // compress2() has lowered cap from the bound to the bytes really written; the rest of z is
      // padding.
      out.append(z.data(), cap);
      raw_.clear();
      has_bodies_ = false;
      return out;
    }
  }
  // Also reached when compression fails, so the batch goes out plain rather than being lost.
  w.u8(0);
  w.varint(raw_.size());
  out.append(raw_);
  raw_.clear();
  has_bodies_ = false;
  return out;
}

bool decode_listing(std::string_view payload, ListingBatch* out, std::string* error) {
  Reader r(payload);
  uint8_t encoding = r.u8();
  uint64_t raw_size = r.varint();
  // The size limit is tested before raw is resized, so a false size cannot demand unbounded
  // memory.
  if (!r.ok() || raw_size > kMaxListingRaw || encoding > 1) {
    *error = "malformed listing batch";
    return false;
  }
  std::string_view rest = r.rest();
  out->raw.clear();
  if (encoding == 0) {
    if (rest.size() != raw_size) {
      *error = "listing batch length mismatch";
      return false;
    }
    out->raw.assign(rest);
  } else {
    out->raw.resize(raw_size);
    // got goes in as the room available and comes back as the bytes produced; fewer than announced
    // counts as damage too.
    uLongf got = static_cast<uLongf>(raw_size);
    if (uncompress(reinterpret_cast<Bytef*>(out->raw.data()), &got,
                   reinterpret_cast<const Bytef*>(rest.data()), static_cast<uLong>(rest.size())) !=
            Z_OK ||
        got != raw_size) {
      *error = "listing batch does not decompress";
      return false;
    }
  }
  out->sections.clear();
  out->failures.clear();
  out->bodies.clear();
  out->entries = 0;
  Reader in(out->raw);
  ListingSection* current = nullptr;
  while (in.ok() && !in.at_end()) {
    uint64_t h = in.varint();
    auto tag = static_cast<RecordTag>(h & 7);
    uint64_t value = h >> 3;
    switch (tag) {
      case RecordTag::kSection:
        out->sections.push_back(ListingSection{value, {}, {}, {}});
        current = &out->sections.back();
        break;
      case RecordTag::kFile:
      case RecordTag::kStampedFile:
      case RecordTag::kDir:
      case RecordTag::kDeferredDir: {
        if (current == nullptr) {
          *error = "listing record outside a section";
          return false;
        }
        std::string_view name = in.raw(value);
        if (tag == RecordTag::kFile) {
          current->files.push_back(name);
          // An empty stamp keeps stamps and files the same length, so one index serves both.
          current->stamps.push_back(ListingStamp{});
        } else if (tag == RecordTag::kStampedFile) {
          ListingStamp stamp{true, in.varint(), 0};
          stamp.mtime_ns = static_cast<int64_t>(in.varint());
          current->files.push_back(name);
          current->stamps.push_back(stamp);
        } else {
          uint64_t id = in.varint();
          current->dirs.push_back(ListingSub{name, id, tag == RecordTag::kDeferredDir});
        }
        ++out->entries;
        break;
      }
      case RecordTag::kFailure: {
        std::string_view name = in.bytes();
        std::string_view message = in.bytes();
        out->failures.push_back(ListingFailure{value, name, message});
        break;
      }
      case RecordTag::kBody: {
        std::string_view rel = in.raw(value);
        Metadata m = get_metadata(in);
        std::string_view bytes = in.bytes();
        out->bodies.push_back(ListingBody{rel, m, bytes});
        break;
      }
      // Records carry no overall length, so an unknown one cannot be skipped: where the next
      // begins cannot be told.
      default:
        *error = "unknown listing record";
        return false;
    }
  }
  // Reads inside the loop are not checked one by one, so a cut-off record may already be in out;
  // its contents count only when this function returns true.
  if (!in.ok()) {
    *error = "truncated listing record";
    return false;
  }
  return true;
}

std::string summary_payload(const MirrorSummary& s) {
  std::string out;
  Writer w(out);
  w.varint(s.pruned);
  w.varint(s.skipped);
  w.u8(s.truncated ? 1 : 0);
  return out;
}

bool parse_summary(std::string_view payload, MirrorSummary* out) {
  Reader r(payload);
  out->pruned = r.varint();
  out->skipped = r.varint();
  out->truncated = r.u8() != 0;
  return r.done();
}

}  // namespace trovanel::protocol
