// The file family's exports: argument checks, then the core.
#include <cstdint>
#include <string_view>

#include "boundary/boundary.h"
#include "file/atomic_write.h"
#include "file/guards.h"
#include "file/open_transaction.h"
#include "file/path_mapping.h"
#include "json/json.h"
#include "trovanel/trovanel.h"

using namespace trovanel;

// Exposes the file family through a C interface: the remote open transaction, path mapping, atomic
// writing, and the decisions on opening, reloading and saving. Exports that take strings check
// them first and return the failing check's code before the core runs. Results then leave in one
// of two ways: texts go through boundary::write_text into the output buffer, while answers and
// decisions are the return value itself. The calls are independent of each other, so a host may
// use them in any order.
TROVANEL_EXPORT int32_t trovanel_file_open_transaction(const char* session_key,
                                                       const char* remote_absolute_path,
                                                       const char* local_cache_path, uint64_t max_bytes,
                                                       uint64_t binary_sniff_bytes, int allow_zero_byte,
                                                       uint64_t timeout_ms, char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(session_key, remote_absolute_path, local_cache_path);
    if (!a.ok()) return a.code;
    file::OpenRequest r;
    r.session_key = a[0];
    r.remote_absolute_path = a[1];
    r.local_cache_path = a[2];
    r.max_bytes = max_bytes;
    r.binary_sniff_bytes = binary_sniff_bytes;
    r.allow_zero_byte = allow_zero_byte != 0;
    // Serves twice: it goes into the request line as given, and it bounds the wait for the reply,
    // which is raised to at least 1000 ms. With 500, the request says 500 but the wait lasts up to
    // 1000.
    r.timeout_ms = timeout_ms;
    // A blocked, missing or failed read is still a report: its "outcome" member tells it apart
    // from "OK", so the return code alone does not say whether the file was fetched.
    return boundary::write_text(json::write(file::to_json(file::open_transaction(r))), out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_map_local_to_remote(const char* remote_root, const char* local_root,
                                                          const char* local_path, char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(remote_root, local_root, local_path);
    if (!a.ok()) return a.code;
    auto r = file::map_local_to_remote(a[0], a[1], a[2]);
    // No mapping is the literal 1 here, but boundary::kErrUnmappable in the two remote-to-local
    // exports.
    if (!r) return 1;
    return boundary::write_text(*r, out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_map_remote_to_local(const char* remote_root, const char* remote_path,
                                                          const char* local_root, uint64_t max_depth,
                                                          char* out, size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(remote_root, remote_path, local_root);
    if (!a.ok()) return a.code;
    auto r = file::map_remote_to_local(a[0], a[1], a[2], max_depth);
    if (!r) return boundary::kErrUnmappable;
    return boundary::write_text(*r, out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_map_external_remote_to_local(const char* remote_path,
                                                                   const char* local_root,
                                                                   uint64_t max_depth, char* out,
                                                                   size_t out_cap) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(remote_path, local_root);
    if (!a.ok()) return a.code;
    auto r = file::map_external_remote_to_local(a[0], a[1], max_depth);
    if (!r) return boundary::kErrUnmappable;
    return boundary::write_text(*r, out, out_cap);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_is_external_cache_path(const char* local_root, const char* path) {
  return boundary::guard([&]() -> int32_t {
    auto a = boundary::texts(local_root, path);
    if (!a.ok()) return a.code;
    // The answer shares the return value with the argument codes above, so a caller should compare
    // it with 1 rather than test for nonzero.
    return file::is_external_cache_path(a[0], a[1]) ? 1 : 0;
  });
}

TROVANEL_EXPORT int32_t trovanel_file_atomic_write(const char* path, const uint8_t* data, size_t len) {
  return boundary::guard([&]() -> int32_t {
    // Null data is accepted when len is 0, which writes an empty file. The content is checked here
    // because only the path goes through boundary::texts.
    if (path == nullptr || (data == nullptr && len > 0)) return boundary::kErrNull;
    auto a = boundary::texts(path);
    if (!a.ok()) return a.code;
    // The length comes from len, not from a terminator, so zero bytes inside the content are
    // written too.
    std::string_view bytes = len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), len);
    // atomic_write returns an error or nothing, so a set optional means failure. Which system
    // error it was is not passed on.
    return file::atomic_write(a[0], bytes) ? boundary::kErrWriteFailed : 0;
  });
}

TROVANEL_EXPORT int32_t trovanel_file_is_likely_binary(const uint8_t* data, size_t len) {
  return boundary::guard([&]() -> int32_t {
    // The length is tested before the pointer: null with length 0 gives 0, null with length 5
    // gives -1.
    if (len == 0) return 0;
    if (data == nullptr) return -1;
    return file::has_zero_byte(data, len) ? 1 : 0;
  });
}

TROVANEL_EXPORT int32_t trovanel_file_open_guard_reason(uint32_t kind, uint64_t size_bytes, uint64_t max_bytes,
                                                        int allow_zero_byte) {
  return boundary::guard([&]() -> int32_t {
    // The kind is judged before the size. With a maximum of 10, a directory gives 2 at any size, a
    // regular file of 11 bytes gives 1 and one of exactly 10 gives 0. An empty regular file gives
    // 3 unless allow_zero_byte is set.
    return file::open_guard_reason(kind, size_bytes, max_bytes, allow_zero_byte != 0);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_reload_recommendation(int gate, int baseline_present,
                                                            uint64_t baseline_word_1, uint64_t baseline_word_2,
                                                            uint32_t baseline_kind, int current_present,
                                                            uint64_t current_word_1, uint64_t current_word_2,
                                                            uint32_t current_kind) {
  return boundary::guard([&]() -> int32_t {
    file::RemoteStamp baseline{baseline_word_1, baseline_word_2, baseline_kind};
    file::RemoteStamp current{current_word_1, current_word_2, current_kind};
    // A null pointer stands for an absent stamp, whose words and kind are then ignored. An open
    // gate with neither stamp present gives 2, not 3, because the baseline is looked at first.
    return file::reload_recommendation(gate != 0, baseline_present != 0 ? &baseline : nullptr,
                                       current_present != 0 ? &current : nullptr);
  });
}

TROVANEL_EXPORT int32_t trovanel_file_save_decision(int baseline_present, uint64_t baseline_word_1,
                                                    uint64_t baseline_word_2, uint32_t baseline_kind,
                                                    int current_present, uint64_t current_word_1,
                                                    uint64_t current_word_2, uint32_t current_kind) {
  return boundary::guard([&]() -> int32_t {
    file::RemoteStamp baseline{baseline_word_1, baseline_word_2, baseline_kind};
    file::RemoteStamp current{current_word_1, current_word_2, current_kind};
    // A missing baseline wins over everything else. A current directory or symbolic link gives 3
    // or 4 even when both stamps are equal. For regular files, words 7 and 9 against 7 and 9 give
    // 0, against 7 and 10 they give 5.
    return file::save_decision(baseline_present != 0 ? &baseline : nullptr,
                               current_present != 0 ? &current : nullptr);
  });
}
