/*
 * Turns the outcome of a request into JSON text: whole answer lines ending in LF, the result
 * objects that go inside them, and the fragments a file read is put together from. For most
 * methods a caller builds the result first and passes it to ok_line, while a failure goes through
 * error_line. Read lines are plain concatenation: read_head, the base64 body, then a tail and an
 * ending, or the error ending alone. Each fragment closes what the one before it left open, so
 * changing a quote or brace in one means changing its neighbours too. The functions share no
 * state.
 */
#include "bridge_program/answer_lines.h"

#include "json/object_writer.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "wire/names.h"

namespace trovanel::bridge_program {

using protocol::Code;
namespace member = wire::member;
namespace result = wire::result;

namespace {

// Appends one closed object after whatever `out` already holds, so it serves both as a whole
// result and as the value of a key just written.
void write_metadata(std::string& out, const protocol::Metadata& m) {
  json::ObjectWriter w(out);
  w.text(result::kKind, protocol::file_kind_name(m.kind))
      .number(result::kMode, m.mode)
      .number(result::kMtimeNs, m.mtime_ns)
      .number(result::kSizeBytes, m.size_bytes)
      .close();
}

}  // namespace

std::string ok_line(const std::string& id_json, std::string_view result) {
  std::string line;
  // The text around the two values, {"id":,"ok":true,"result":} and the LF, comes to 28 bytes, so
  // 32 extra lets the line be built without growing.
  line.reserve(id_json.size() + result.size() + 32);
  // Both values go in as they are, so each must already be valid JSON.
  json::ObjectWriter(line).raw(member::kId, id_json).boolean(member::kOk, true).raw(member::kResult, result).close();
  line += '\n';
  return line;
}

void append_error_object(std::string& out, Code code, std::string_view message) {
  // The retryable flag comes from the code table like the text does, so picking the code settles
  // both.
  const auto& info = protocol::code_info(code);
  json::ObjectWriter(out)
      .text(member::kCode, info.text)
      .text(member::kMessage, text::to_text_lossy(message))
      .boolean(member::kRetryable, info.retryable)
      .close();
}

std::string error_line(const std::string& id_json, Code code, std::string_view message) {
  std::string line;
  json::ObjectWriter w(line);
  append_error_object(w.open(member::kError), code, message);
  w.raw(member::kId, id_json).boolean(member::kOk, false).close();
  line += '\n';
  return line;
}

std::string metadata_json(const protocol::Metadata& m) {
  std::string out;
  write_metadata(out, m);
  return out;
}

std::string ping_result(std::string_view helper_revision) {
  std::string out;
  json::ObjectWriter(out)
      .text(result::kHelperRevision, text::to_text_lossy(helper_revision))
      .boolean(result::kPong, true)
      .close();
  return out;
}

std::string metadata_result(const protocol::Metadata& m, const protocol::OwnerNotKept* owner) {
  std::string out;
  json::ObjectWriter w(out);
  write_metadata(w.open(result::kMetadata), m);
  if (owner != nullptr) {
    json::ObjectWriter(w.open(result::kOwnerNotKept))
        .number(result::kGid, owner->gid)
        .text(member::kMessage, text::to_text_lossy(owner->message))
        .number(result::kPreviousGid, owner->previous_gid)
        .number(result::kPreviousUid, owner->previous_uid)
        .number(result::kUid, owner->uid)
        .close();
  }
  w.close();
  return out;
}

std::string listing_result(std::span<const ListEntry> entries) {
  std::string out;
  json::ObjectWriter w(out);
  std::string& list = w.open(result::kEntries);
  list += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListEntry& e = entries[i];
    if (i > 0) list += ',';
    json::ObjectWriter x(list);
    x.text(result::kKind, protocol::file_kind_name(e.kind))
        .number(result::kMtimeNs, e.mtime)
        .text(result::kName, text::to_text_lossy(e.name));
    // The text alone could name another entry, or none: the exact bytes go
    // beside it.
    if (!text::is_valid_utf8(e.name)) x.text(result::kNameB64, text::base64_encode(e.name));
    // The size's key sorts after both name members, so it has to wait until the optional base64
    // name is written.
    x.number(result::kSizeBytes, e.size).close();
  }
  list += ']';
  w.close();
  return out;
}

// For the id 7 with ok_first this gives {"id":7,"ok":true,"result":{ followed by the body's key
// and opening quote.
std::string read_head(const std::string& id_json, bool ok_first) {
  std::string out;
  json::ObjectWriter line(out);
  line.raw(member::kId, id_json);
  if (ok_first) line.boolean(member::kOk, true);
  // Left open: the body's base64 follows.
  json::ObjectWriter(line.open(member::kResult)).open(wire::param::kBodyB64) += '"';
  return out;
}

std::string read_tail(const protocol::Metadata& m, const std::string& path) {
  std::string out = "\",\"";
  out += result::kMetadata;
  out += "\":";
  write_metadata(out, m);
  out += ",\"";
  out += wire::param::kRemoteAbsolutePath;
  out += "\":";
  json::write_string(text::to_text_lossy(path), out);
  // The path as an answer carries it: the text, and its exact bytes beside
  // it when they are no UTF-8 (the text then holds U+FFFD in their place).
  if (!text::is_valid_utf8(path)) {
    out += ",\"";
    out += wire::param::kRemoteAbsolutePathB64;
    out += "\":";
    json::write_string(text::base64_encode(path), out);
  }
  return out;
}

std::string streamed_read_ok_end() {
  std::string out = "},\"";
  out += member::kOk;
  out += "\":true}\n";
  return out;
}

// The first character closes the body's string, so this can follow the head or body text but not
// read_tail, which has closed that quote already.
std::string streamed_read_error_end(Code code, std::string_view message) {
  std::string out = "\"},\"";
  out += member::kError;
  out += "\":";
  append_error_object(out, code, message);
  out += ",\"";
  out += member::kOk;
  out += "\":false}\n";
  return out;
}

std::string prefetch_result(uint64_t files, uint64_t bytes) {
  std::string out;
  json::ObjectWriter(out)
      .number(wire::mirror::kBytesPrefetched, bytes)
      .number(wire::mirror::kFilesPrefetched, files)
      .close();
  return out;
}

std::string too_large(uint64_t size, uint64_t limit) {
  return "the body is " + std::to_string(size) + " bytes, more than the body limit of " +
         std::to_string(limit) + " bytes";
}

// `at_least` may be a lower bound reached before the listing was complete, or the size of the
// finished result.
std::string listing_too_large(const std::string& path, uint64_t at_least, uint64_t limit) {
  return "the listing of " + path + " takes at least " + std::to_string(at_least) +
         " bytes, more than the body limit of " + std::to_string(limit) + " bytes";
}

}  // namespace trovanel::bridge_program
