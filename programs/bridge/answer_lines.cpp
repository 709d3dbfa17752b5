/*
 * Builds JSON by string concatenation in two layers: small pieces such as metadata and error
 * objects, and whole LF-ended lines that wrap them with the request's id. Ids and results arrive
 * as finished JSON and are pasted in as they are, while messages and paths go through
 * to_text_lossy and json::write_string, since they may hold quotes or bytes that are no UTF-8.
 * Nothing here keeps state between calls.
 */
#include "bridge/answer_lines.h"

#include "json/json.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace trovanel::bridge {

using protocol::Code;
using protocol::Frame;
using protocol::Kind;
using protocol::Op;

std::string metadata_json(const protocol::Metadata& m) {
  std::string out = "{\"kind\":\"";
  out += protocol::file_kind_name(m.kind);
  out += "\",\"mode\":";
  out += std::to_string(m.mode);
  out += ",\"mtime_ns\":";
  out += std::to_string(m.mtime_ns);
  out += ",\"size_bytes\":";
  out += std::to_string(m.size_bytes);
  out += '}';
  return out;
}

// The text begins with a comma, so it can only be appended after another member of an object that
// is still open.
std::string owner_not_kept_json(const protocol::OwnerNotKept& o) {
  std::string out = ",\"owner_not_kept\":{\"gid\":" + std::to_string(o.gid) + ",\"message\":";
  json::write_string(text::to_text_lossy(o.message), out);
  out += ",\"previous_gid\":" + std::to_string(o.previous_gid) +
         ",\"previous_uid\":" + std::to_string(o.previous_uid) + ",\"uid\":" + std::to_string(o.uid) + '}';
  return out;
}

std::string ok_line(const std::string& id_json, std::string_view result) {
  std::string line = "{\"id\":";
  line += id_json;
  line += ",\"ok\":true,\"result\":";
  line += result;
  line += "}\n";
  return line;
}

void append_error_object(std::string& out, Code code, std::string_view message) {
  const auto& info = protocol::code_info(code);
  out += "{\"code\":\"";
  out += info.text;
  out += "\",\"message\":";
  json::write_string(text::to_text_lossy(message), out);
  out += ",\"retryable\":";
  out += info.retryable ? "true" : "false";
  out += '}';
}

std::string error_line(const std::string& id_json, Code code, std::string_view message) {
  std::string line = "{\"error\":";
  append_error_object(line, code, message);
  line += ",\"id\":";
  line += id_json;
  line += ",\"ok\":false}\n";
  return line;
}

std::string too_large(uint64_t size, uint64_t limit) {
  return "the body is " + std::to_string(size) + " bytes, more than the body limit of " +
         std::to_string(limit) + " bytes";
}

std::string listing_too_large(const std::string& path, uint64_t at_least, uint64_t limit) {
  return "the listing of " + path + " takes at least " + std::to_string(at_least) +
         " bytes, more than the body limit of " + std::to_string(limit) + " bytes";
}

// The body string, its object and the line all stay open: the caller appends base64, then the
// closing quote, the remaining members and the braces.
std::string read_head(const std::string& id_json, bool ok_first) {
  return "{\"id\":" + id_json + (ok_first ? ",\"ok\":true" : "") + ",\"result\":{\"body_b64\":\"";
}

void append_path_members(const std::string& path, std::string& out) {
  out += "\"remote_absolute_path\":";
  json::write_string(text::to_text_lossy(path), out);
  if (text::is_valid_utf8(path)) return;
  out += ",\"remote_absolute_path_b64\":\"";
  // Base64 characters need no JSON escaping, so they go in directly.
  out += text::base64_encode(path);
  out += '"';
}

}  // namespace trovanel::bridge
