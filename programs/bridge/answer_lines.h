// The answer lines the front writes, and the pieces of them more than one
// method shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace trovanel::bridge {

std::string metadata_json(const protocol::Metadata& m);
// The member a write's answer carries when the replaced file's owner or
// group could not be kept.
std::string owner_not_kept_json(const protocol::OwnerNotKept& o);
std::string ok_line(const std::string& id_json, std::string_view result);
// {"code":...,"message":...,"retryable":...}
void append_error_object(std::string& out, protocol::Code code, std::string_view message);
std::string error_line(const std::string& id_json, protocol::Code code, std::string_view message);
std::string too_large(uint64_t size, uint64_t limit);
std::string listing_too_large(const std::string& path, uint64_t at_least, uint64_t limit);
// The start of a file/read answer line, up to the body. A line answered
// whole says `ok` first; a streamed one leaves it to the end of its line,
// which is the first moment it is known whether the read succeeded.
std::string read_head(const std::string& id_json, bool ok_first);
// The path as an answer carries it: the text, and its exact bytes beside it
// when they are no UTF-8 (the text then holds U+FFFD in their place).
void append_path_members(const std::string& path, std::string& out);

}  // namespace trovanel::bridge
