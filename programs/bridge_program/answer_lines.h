// The answer lines the front writes, and the pieces of them more than one
// method shares. Members go out in key order, as the JSON writer lays
// them out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace trovanel::bridge_program {

// {"id":...,"ok":true,"result":<result>}
std::string ok_line(const std::string& id_json, std::string_view result);
// {"error":{...},"id":...,"ok":false}
std::string error_line(const std::string& id_json, protocol::Code code, std::string_view message);
// {"code":...,"message":...,"retryable":...}
void append_error_object(std::string& out, protocol::Code code, std::string_view message);

std::string metadata_json(const protocol::Metadata& m);
// bridge/ping's result.
std::string ping_result(std::string_view helper_revision);
// file/stat's and file/write's result; `owner` is the member a write's
// answer carries when the replaced file's owner or group could not be kept.
std::string metadata_result(const protocol::Metadata& m, const protocol::OwnerNotKept* owner = nullptr);

struct ListEntry {
  std::string name;
  protocol::FileKind kind;
  uint64_t size;
  int64_t mtime;
};
// dir/list's result, the entries in the order given.
std::string listing_result(std::span<const ListEntry> entries);

// A file/read line is written in three parts: the head up to the body's
// base64, the body, and the tail after it. A line answered whole says
// `ok` first; a streamed one leaves it to the end of its line, which is
// the first moment it is known whether the read succeeded.
std::string read_head(const std::string& id_json, bool ok_first);
// The body's closing quote, the metadata and the path; the result and the
// line stay open.
std::string read_tail(const protocol::Metadata& m, const std::string& path);
// What ends a read answered whole after its tail.
inline constexpr std::string_view kWholeReadEnd = "}}\n";
// What ends a streamed read after its tail.
std::string streamed_read_ok_end();
// What ends a streamed read that failed midway: the body cut and closed, no
// metadata, and an error beside the result, so the line is valid JSON.
std::string streamed_read_error_end(protocol::Code code, std::string_view message);

// The prefetch method's result: the bodies kept.
std::string prefetch_result(uint64_t files, uint64_t bytes);

std::string too_large(uint64_t size, uint64_t limit);
std::string listing_too_large(const std::string& path, uint64_t at_least, uint64_t limit);

}  // namespace trovanel::bridge_program
