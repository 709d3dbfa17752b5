// The Node addon of trovanel: loads libtrovanel_native at run time, calls
// its pure exports on the caller's thread and its blocking exports on a pool
// of its own threads, and turns the library's JSON into JavaScript values
// with 64-bit integers kept exact.
//
// libuv's pool is left alone on purpose: it has four threads shared with
// fs, dns and zlib, so a few hydrations or slow requests would stall every
// fs call of the host. The pool here grows to a fixed number of threads and
// queues what it cannot start at once, so no call is ever refused.
#define NAPI_VERSION 8
#include <node_api.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- the library, found by the JavaScript side and opened here ----------

#define TROVANEL_EXPORTS(X)                                                                     \
  X(bridge_build_eof_error_envelope, int32_t, const char*, const char*, char*, size_t)          \
  X(bridge_error_code, int32_t, const char*, char*, size_t)                                     \
  X(bridge_error_message, int32_t, const char*, const char*, char*, size_t)                     \
  X(bridge_extract_handshake, int32_t, const char*, char*, size_t)                              \
  X(bridge_parse_mirror_result, int32_t, const char*, char*, size_t)                            \
  X(bridge_parse_response_packet, int32_t, const char*, char*, size_t)                          \
  X(bridge_payload_method_label, int32_t, const char*, char*, size_t)                           \
  X(bridge_response_envelope_valid, int32_t, const char*)                                       \
  X(bridge_response_status, int32_t, const char*, char*, size_t)                                \
  X(bridge_result_object, int32_t, const char*, char*, size_t)                                  \
  X(broker_open_session, int32_t, const char*, const char*, const char*, const char*, uint64_t, \
    char*, size_t)                                                                              \
  X(broker_handshake, int32_t, const char*, char*, size_t)                                      \
  X(broker_is_active, int32_t, const char*)                                                     \
  X(broker_reset, int32_t, const char*)                                                         \
  X(broker_shutdown_all, int32_t)                                                               \
  X(broker_request, int32_t, const char*, const char*, const char*, uint64_t, char*, size_t)    \
  X(broker_stderr_tail, int32_t, const char*, uint64_t, char*, size_t)                          \
  X(file_open_transaction, int32_t, const char*, const char*, const char*, uint64_t, uint64_t,  \
    int, uint64_t, char*, size_t)                                                               \
  X(file_map_local_to_remote, int32_t, const char*, const char*, const char*, char*, size_t)    \
  X(file_map_remote_to_local, int32_t, const char*, const char*, const char*, uint64_t, char*,  \
    size_t)                                                                                     \
  X(file_map_external_remote_to_local, int32_t, const char*, const char*, uint64_t, char*,      \
    size_t)                                                                                     \
  X(file_is_external_cache_path, int32_t, const char*, const char*)                             \
  X(file_atomic_write, int32_t, const char*, const uint8_t*, size_t)                            \
  X(file_is_likely_binary, int32_t, const uint8_t*, size_t)                                     \
  X(file_open_guard_reason, int32_t, uint32_t, uint64_t, uint64_t, int)                         \
  X(file_reload_recommendation, int32_t, int, int, uint64_t, uint64_t, uint32_t, int, uint64_t, \
    uint64_t, uint32_t)                                                                         \
  X(file_save_decision, int32_t, int, uint64_t, uint64_t, uint32_t, int, uint64_t, uint64_t,    \
    uint32_t)                                                                                   \
  X(eager_hydrate_find_candidates, int32_t, const char*, const char*, char*, size_t)            \
  X(eager_hydrate_apply, int32_t, const char*, const char*, const char*, const char*, uint64_t, \
    uint64_t, uint64_t, uint64_t, int, uint64_t, uint64_t, char*, size_t)                       \
  X(settings_normalize_code_server, int32_t, const char*, char*, size_t)                        \
  X(settings_normalize_extensions, int32_t, const char*, char*, size_t)                         \
  X(settings_merge_extension_catalog, int32_t, const char*, const char*, char*, size_t)         \
  X(settings_normalize_pipeline, int32_t, const char*, char*, size_t)                           \
  X(tool_parse_ruff_diagnostics, int32_t, const char*, const char*, char*, size_t)              \
  X(orch_bump_connect_generation, uint64_t)                                                     \
  X(orch_is_connect_token_stale, int32_t, uint64_t)                                             \
  X(orch_set_connect_inflight, int32_t, uint64_t, const char*)                                  \
  X(orch_clear_connect_inflight_if, int32_t, uint64_t)                                          \
  X(orch_inflight_host, int32_t, char*, size_t)                                                 \
  X(orch_enter_interactive_lane, int32_t, const char*)                                          \
  X(orch_exit_interactive_lane, int32_t, const char*)                                           \
  X(orch_lane_is_paused, int32_t, const char*)                                                  \
  X(queue_pressure_label, int32_t, int, uint64_t, uint64_t, uint64_t, char*, size_t)            \
  X(queue_tail_labels_json, int32_t, const char*, uint64_t, char*, size_t)                      \
  X(workspace_normalize_remote_root, int32_t, const char*, char*, size_t)                       \
  X(workspace_cache_key, int32_t, const char*, const char*, const char*, char*, size_t)         \
  X(interpreter_derive_venv_name, int32_t, const char*, char*, size_t)                          \
  X(local_watcher_start, uint64_t, const char*)                                                 \
  X(local_watcher_drain, int32_t, uint64_t, char*, size_t)                                      \
  X(local_watcher_stop, int32_t, uint64_t)

// Each entry of the export list becomes a function pointer of the same name without the
// "trovanel_" prefix. Load walks the same list to fill the pointers, so adding an entry there adds
// both the field and the lookup, and a library that lacks the symbol is then refused.
struct Lib {
#define X(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;
  TROVANEL_EXPORTS(X)
#undef X
};

// Serialises Load between environments on different threads. Readers do not take it: they test
// g_loaded first, and after that flag is set neither g_lib nor g_lib_path is written again.
std::mutex g_lib_mutex;
Lib g_lib;
// Set last, with release order, once the table and the path are complete. A thread that reads true
// with acquire order therefore sees each pointer filled in.
std::atomic<bool> g_loaded{false};
std::string g_lib_path;

// ---- small N-API helpers --------------------------------------------------

// A failing N-API call here means a bug of this file or a dying
// environment; either way a JavaScript exception is the right answer.
#define NAPI(call)                                                     \
  do {                                                                 \
    if ((call) != napi_ok) {                                           \
      const napi_extended_error_info* info = nullptr;                  \
      napi_get_last_error_info(env, &info);                            \
      bool pending = false;                                            \
      napi_is_exception_pending(env, &pending);                        \
      if (!pending)                                                    \
        napi_throw_error(env, nullptr,                                 \
                         info && info->error_message ? info->error_message \
                                                     : "N-API call failed"); \
      return nullptr;                                                  \
    }                                                                  \
  } while (0)

// Hands back the null value a native function returns while an exception is pending, so a caller
// can throw and leave in one statement.
napi_value throw_type(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

napi_value make_i32(napi_env env, int32_t v) {
  napi_value r = nullptr;
  napi_create_int32(env, v, &r);
  return r;
}

// The length is in bytes and is passed on explicitly, so a text need not end in a NUL and may hold
// one in the middle.
napi_value make_string(napi_env env, const char* s, size_t n) {
  napi_value r = nullptr;
  napi_create_string_utf8(env, s, n, &r);
  return r;
}

// A text argument: a JavaScript string as UTF-8, null/undefined as a NULL
// pointer (the library answers -1 for a required one). A lone surrogate in
// the string comes out as U+FFFD: JavaScript strings cannot carry bytes that
// are not UTF-8, so -2 is possible only through a Buffer.
struct Text {
  // Owns its copy of the characters. The blocking calls capture a Text by value and read it on a
  // pool thread after the JavaScript call has returned, when a pointer into the engine's string
  // would no longer hold.
  std::string value;
  bool null = true;
  const char* get() const { return null ? nullptr : value.c_str(); }
};

// False means the conversion failed, with an exception thrown for a wrong type; callers then
// return nullptr at once. An argument the caller left out arrives as undefined and so counts as
// null.
bool get_text(napi_env env, napi_value v, Text& out) {
  napi_valuetype t;
  if (napi_typeof(env, v, &t) != napi_ok) return false;
  if (t == napi_null || t == napi_undefined) {
    out.null = true;
    return true;
  }
  if (t == napi_string) {
    size_t n = 0;
    // The first call asks for the length alone, without the closing NUL. The second is told n + 1
    // because it writes that NUL too, which lands on the terminator std::string keeps behind its n
    // characters.
    if (napi_get_value_string_utf8(env, v, nullptr, 0, &n) != napi_ok) return false;
    out.value.resize(n);
    size_t got = 0;
    if (napi_get_value_string_utf8(env, v, out.value.data(), n + 1, &got) != napi_ok) return false;
    out.value.resize(got);
    out.null = false;
    return true;
  }
  bool is_buffer = false;
  napi_is_buffer(env, v, &is_buffer);
  if (is_buffer) {
    void* data = nullptr;
    size_t n = 0;
    if (napi_get_buffer_info(env, v, &data, &n) != napi_ok) return false;
    // The bytes are taken over unchecked, so unlike a JavaScript string a Buffer can bring a text
    // that is not UTF-8.
    out.value.assign(static_cast<const char*>(data), n);
    out.null = false;
    return true;
  }
  napi_throw_type_error(env, nullptr, "a text argument must be a string, a Buffer or null");
  return false;
}

// An unsigned 64-bit argument: a non-negative safe integer or a bigint in
// range. Anything else is refused rather than wrapped or rounded.
bool get_u64(napi_env env, napi_value v, uint64_t& out) {
  napi_valuetype t;
  if (napi_typeof(env, v, &t) != napi_ok) return false;
  if (t == napi_bigint) {
    bool lossless = false;
    if (napi_get_value_bigint_uint64(env, v, &out, &lossless) != napi_ok) return false;
    if (!lossless) {
      napi_throw_range_error(env, nullptr, "a bigint argument must lie in 0 .. 2^64-1");
      return false;
    }
    return true;
  }
  if (t == napi_number) {
    double d = 0;
    napi_get_value_double(env, v, &d);
    // The order of the tests matters: !(d >= 0) also catches NaN, and the upper bound must hold
    // before the cast, since converting a double outside the range of uint64_t is undefined. The
    // last test finds fractions: 1.5 casts to 1, and 1 is not 1.5.
    if (!(d >= 0) || d > 9007199254740991.0 || d != static_cast<double>(static_cast<uint64_t>(d))) {
      napi_throw_range_error(env, nullptr,
                             "an integer argument must be a non-negative safe integer or a bigint");
      return false;
    }
    out = static_cast<uint64_t>(d);
    return true;
  }
  // A boolean counts as 0 or 1. Null and undefined are not defaulted to 0: they fall through to
  // the type error, so a missing number is reported.
  if (t == napi_boolean) {
    bool b = false;
    napi_get_value_bool(env, v, &b);
    out = b ? 1 : 0;
    return true;
  }
  napi_throw_type_error(env, nullptr, "an integer argument must be a number or a bigint");
  return false;
}

// Takes whatever get_u64 takes and then narrows. The comparison comes before the cast, so
// 4294967296 is a range error and does not wrap to 0.
bool get_u32(napi_env env, napi_value v, uint32_t& out) {
  uint64_t w = 0;
  if (!get_u64(env, v, w)) return false;
  if (w > 0xFFFFFFFFu) {
    napi_throw_range_error(env, nullptr, "an argument must lie in 0 .. 2^32-1");
    return false;
  }
  out = static_cast<uint32_t>(w);
  return true;
}

// Follows JavaScript truthiness, so nearly anything is accepted: undefined, 0 and the empty string
// give 0, while the string "false" gives 1.
bool get_flag(napi_env env, napi_value v, int& out) {
  bool b = false;
  napi_value coerced = nullptr;
  if (napi_coerce_to_bool(env, v, &coerced) != napi_ok) return false;
  napi_get_value_bool(env, coerced, &b);
  out = b ? 1 : 0;
  return true;
}

// Bytes: a Buffer/typed array/ArrayBuffer as it is, a string as UTF-8,
// null/undefined as NULL with length 0.
struct Bytes {
  std::string owned;
  const uint8_t* data = nullptr;
  size_t len = 0;
  napi_ref keep = nullptr;  // only for sync calls: the view is read at once
};

// With copy set, the bytes are moved into out.owned, as a call that outlives this one needs.
// Without it, out.data points into the JavaScript memory and holds only until control returns to
// JavaScript. A string is copied in both cases.
bool get_bytes(napi_env env, napi_value v, Bytes& out, bool copy) {
  napi_valuetype t;
  if (napi_typeof(env, v, &t) != napi_ok) return false;
  if (t == napi_null || t == napi_undefined) return true;
  if (t == napi_string) {
    Text text;
    if (!get_text(env, v, text)) return false;
    out.owned = std::move(text.value);
    out.data = reinterpret_cast<const uint8_t*>(out.owned.data());
    out.len = out.owned.size();
    return true;
  }
  void* data = nullptr;
  size_t len = 0;
  bool is = false;
  napi_is_typedarray(env, v, &is);
  if (is) {
    napi_typedarray_type type;
    size_t count = 0;
    napi_value ab;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, v, &type, &count, &data, &ab, &offset) != napi_ok) return false;
    // The reported length counts elements, while the library wants bytes. A Float64Array of 3
    // elements gives 3 * 8 = 24 bytes. The byte-sized kinds, a Buffer among them, take the default
    // of 1.
    size_t unit = 1;
    switch (type) {
      case napi_int16_array: case napi_uint16_array: unit = 2; break;
      case napi_int32_array: case napi_uint32_array: case napi_float32_array: unit = 4; break;
      case napi_float64_array: case napi_bigint64_array: case napi_biguint64_array: unit = 8; break;
      default: unit = 1;
    }
    len = count * unit;
  } else {
    napi_is_dataview(env, v, &is);
    if (is) {
      napi_value ab;
      size_t offset = 0;
      // For a DataView the length already comes in bytes and the pointer already includes the
      // view's offset, so nothing is scaled here.
      if (napi_get_dataview_info(env, v, &len, &data, &ab, &offset) != napi_ok) return false;
    } else {
      napi_is_arraybuffer(env, v, &is);
      if (!is) {
        napi_throw_type_error(env, nullptr, "bytes must be a Buffer, a typed array, an ArrayBuffer or a string");
        return false;
      }
      if (napi_get_arraybuffer_info(env, v, &data, &len) != napi_ok) return false;
    }
  }
  if (copy) {
    out.owned.assign(static_cast<const char*>(data), len);
    out.data = reinterpret_cast<const uint8_t*>(out.owned.data());
  } else {
    out.data = static_cast<const uint8_t*>(data);
  }
  out.len = len;
  // Keeps an empty buffer apart from null: an empty one reaches the library as a valid pointer
  // with length 0, while null stays a NULL pointer.
  if (out.data == nullptr && len == 0) out.data = reinterpret_cast<const uint8_t*>("");
  return true;
}

// ---- JSON with exact integers ---------------------------------------------
//
// The library's texts are parsed here rather than by JSON.parse, which turns
// every number into a double: a modification time in nanoseconds (about
// 1.8e18) would come back rounded and fail the next write's `expect`.
// Parsing also runs on the pool's threads for the blocking calls, so only
// the building of the JavaScript values touches the event loop.

struct Json {
  // One parsed value of whatever kind, with the fields that do not apply left empty. It holds no
  // N-API handles, which is why it can be built on a pool thread and turned into JavaScript values
  // later by to_js.
  enum Type : uint8_t { Null, False, True, Number, String, Array, Object } type = Null;
  // Set for a literal without a fraction or an exponent. 1e3 is thus not an integer here, although
  // its value is whole, and becomes a plain JavaScript number.
  bool integer = false;
  std::string text;                                  // string value or number literal
  std::vector<Json> items;                           // array items or object values
  std::vector<std::string> keys;                     // object keys, parallel to items
};

// A recursive descent parser over a borrowed range: the characters must outlive it. Each method
// returns false at the first error and leaves the cursor there, and the output may then be half
// filled, so callers use the result only after true.
class Parser {
 public:
  Parser(const char* p, size_t n) : p_(p), end_(p + n) {}

  // Success needs the cursor at the very end after trailing blanks, so "1 2" fails although its
  // first value is sound.
  bool parse(Json& out) {
    ws();
    if (!value(out, 0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  // Bounds the recursion of value(), so a deeply nested text is refused before it can use up the
  // thread's stack. The outermost value has depth 0, so one at depth 512 still parses and one at
  // 513 does not.
  static constexpr int kMaxDepth = 512;
  const char* p_;
  const char* end_;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool lit(const char* word) {
    size_t n = std::strlen(word);
    // The remaining length is compared first, so memcmp does not read past the end of a text cut
    // off inside a word, such as "tru".
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  // The first character alone decides the kind, with the cursor already past the blanks. Whatever
  // is not a known opener goes to number(), which refuses it unless it starts with a digit or a
  // minus.
  bool value(Json& out, int depth) {
    if (p_ >= end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case 'n': out.type = Json::Null; return lit("null");
      case 't': out.type = Json::True; return lit("true");
      case 'f': out.type = Json::False; return lit("false");
      case '"': out.type = Json::String; return string(out.text);
      case '[': {
        out.type = Json::Array;
        ++p_;
        ws();
        // The empty array is settled here, before the loop, because the loop demands a value after
        // the bracket and after each comma. That is also what refuses "[1,]".
        if (p_ < end_ && *p_ == ']') { ++p_; return true; }
        for (;;) {
          ws();
          // The element is made in place and filled through the reference, which saves copying a
          // subtree. The reference holds during the recursion because deeper calls grow the
          // vectors of the element and not this one.
          out.items.emplace_back();
          if (!value(out.items.back(), depth + 1)) return false;
          ws();
          if (p_ >= end_) return false;
          if (*p_ == ',') { ++p_; continue; }
          if (*p_ == ']') { ++p_; return true; }
          return false;
        }
      }
      case '{': {
        out.type = Json::Object;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') { ++p_; return true; }
        for (;;) {
          ws();
          // A key and its value are appended in the same round, so keys and items stay the same
          // length on success. A repeated key is kept twice; when to_js sets both in order, the
          // later one wins, as with JSON.parse.
          out.keys.emplace_back();
          if (p_ >= end_ || *p_ != '"' || !string(out.keys.back())) return false;
          ws();
          if (p_ >= end_ || *p_ != ':') return false;
          ++p_;
          ws();
          out.items.emplace_back();
          if (!value(out.items.back(), depth + 1)) return false;
          ws();
          if (p_ >= end_) return false;
          if (*p_ == ',') { ++p_; continue; }
          if (*p_ == '}') { ++p_; return true; }
          return false;
        }
      }
      default: return number(out);
    }
  }
  // Checks the JSON grammar and keeps the literal as text, so no digit is lost before number_to_js
  // chooses a type. After a leading 0 the digits stop: "012" ends at 0, and the caller then trips
  // over the 1.
  bool number(Json& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      // At least one digit must follow the point, so "1." is refused. The exponent below has the
      // same rule.
      if (p_ == d) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    out.type = Json::Number;
    out.integer = integer;
    out.text.assign(start, p_);
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads four hex digits, so "00e9" gives 0xE9. The cursor moves on only when all four are valid.
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  // Appends one code point in its shortest UTF-8 form. 0xE9 takes two bytes: 0xC0 | 3 = 0xC3 and
  // 0x80 | 0x29 = 0xA9. Surrogates must be replaced before the call, since nothing here refuses
  // them.
  static void utf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Expects the cursor on the opening quote. Plain stretches are appended as one run and only
  // escapes go character by character. A raw control character below 0x20 or a missing closing
  // quote fails the text, as JSON requires.
  bool string(std::string& s) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      s.append(run, p_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') { ++p_; return true; }
      ++p_;  // backslash
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          uint32_t c = 0;
          if (!hex4(c)) return false;
          // A character beyond U+FFFF is written as two escapes. The room for six more characters,
          // a backslash, a u and four digits, is tested before they are looked at.
          if (c >= 0xD800 && c < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              // Joins the ten payload bits of each half. For D83D and DE00 that is 0x10000 + (0x3D
              // << 10) + 0x200 = 0x1F600.
              c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = back;
              c = 0xFFFD;
            }
          } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate has no UTF-8 form
          }
          utf8(s, c);
          break;
        }
        default: return false;
      }
    }
  }
};

// Members that hold 64-bit counts of nanoseconds or bytes come back as
// bigint whatever their value, so their type does not depend on the file;
// any other integer outside the safe range comes back as bigint too.
bool always_big(const std::string& key) { return key == "mtime_ns" || key == "size_bytes"; }

napi_value to_js(napi_env env, const Json& j, bool big);

// Picks the narrowest exact form: a plain number for a safe integer, then a 64-bit bigint, then a
// bigint of as many words as needed. With big set, an integer skips the first step. Fractions and
// exponents become a double whatever big says.
napi_value number_to_js(napi_env env, const Json& j, bool big) {
  napi_value r = nullptr;
  if (j.integer) {
    const char* s = j.text.c_str();
    bool negative = *s == '-';
    const char* digits = negative ? s + 1 : s;
    size_t n = std::strlen(digits);
    // 2^64-1 has 20 digits and JSON allows no leading zeros, so a longer literal cannot fit and
    // goes straight to the word loop.
    if (n <= 20) {
      uint64_t v = 0;
      bool fits = true;
      for (const char* d = digits; *d; ++d) {
        unsigned digit = static_cast<unsigned>(*d - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 passes
        // and gives exactly 2^64-1, while the digit 6 lowers the limit to 1844674407370955160 and
        // ends the loop.
        if (v > (UINT64_MAX - digit) / 10) { fits = false; break; }
        v = v * 10 + digit;
      }
      if (fits) {
        bool safe = v <= 9007199254740991ull;
        if (!big && safe) {
          double d = static_cast<double>(v);
          // The sign is applied to the double, so "-0" comes back as negative zero, the same as
          // from JSON.parse.
          napi_create_double(env, negative ? -d : d, &r);
          return r;
        }
        if (!negative) {
          napi_create_bigint_uint64(env, v, &r);
          return r;
        }
        // The magnitude may reach 2^63, one more than INT64_MAX, because that is the size of the
        // lowest int64. 0 - v is taken in unsigned arithmetic, where it wraps to the right bit
        // pattern without overflowing a signed type. Larger magnitudes go to the word loop.
        if (v <= static_cast<uint64_t>(INT64_MAX) + 1) {
          napi_create_bigint_int64(env, static_cast<int64_t>(0 - v), &r);
          return r;
        }
      }
    }
    // Past 64 bits: exact still, through the words of a bigint.
    std::vector<uint64_t> words{0};
    // Long multiplication in base 2^64, lowest word first: each digit multiplies the whole number
    // by 10 and is added as the first carry. For 18446744073709551616 the last digit leaves word 0
    // at 0 with a carry of 1, so the words become {0, 1}, which is 2^64.
    for (const char* d = digits; *d; ++d) {
      unsigned __int128 carry = static_cast<unsigned>(*d - '0');
      for (auto& w : words) {
        unsigned __int128 x = static_cast<unsigned __int128>(w) * 10 + carry;
        w = static_cast<uint64_t>(x);
        carry = x >> 64;
      }
      // The carry that is left stays below 10, so at most one word is added per digit.
      if (carry) words.push_back(static_cast<uint64_t>(carry));
    }
    napi_create_bigint_words(env, negative ? 1 : 0, words.size(), words.data(), &r);
    return r;
  }
  napi_create_double(env, std::strtod(j.text.c_str(), nullptr), &r);
  return r;
}

// Must run on the environment's own thread, since it creates JavaScript values. The big flag
// concerns the value itself and is not handed down through containers.
napi_value to_js(napi_env env, const Json& j, bool big) {
  napi_value r = nullptr;
  switch (j.type) {
    case Json::Null: napi_get_null(env, &r); return r;
    case Json::True: napi_get_boolean(env, true, &r); return r;
    case Json::False: napi_get_boolean(env, false, &r); return r;
    case Json::Number: return number_to_js(env, j, big);
    case Json::String: napi_create_string_utf8(env, j.text.data(), j.text.size(), &r); return r;
    case Json::Array: {
      napi_create_array_with_length(env, j.items.size(), &r);
      for (size_t i = 0; i < j.items.size(); ++i) {
        // Array elements start again with big off: {"mtime_ns":5} gives 5n, while {"mtime_ns":[5]}
        // gives an array holding the plain number 5.
        napi_set_element(env, r, static_cast<uint32_t>(i), to_js(env, j.items[i], false));
      }
      return r;
    }
    case Json::Object: {
      napi_create_object(env, &r);
      for (size_t i = 0; i < j.items.size(); ++i) {
        napi_value key = make_string(env, j.keys[i].data(), j.keys[i].size());
        napi_value value = to_js(env, j.items[i], always_big(j.keys[i]));
        if (j.keys[i] == "__proto__") {
          // An own member, as JSON.parse makes it: assigning would set the
          // object's prototype instead.
          napi_property_descriptor d{nullptr, key, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
          napi_define_properties(env, r, 1, &d);
        } else {
          napi_set_property(env, r, key, value);
        }
      }
      return r;
    }
  }
  return r;
}

// ---- pure calls: this thread's buffer, grown when a text did not fit -----

// Whether JSON.parse could get a text wrong: a run of 16 or more digits
// (2^53 has 16) or a member that is always a bigint. A digit run inside a
// string only costs the slower path.
bool needs_exact(const char* s, size_t n) {
  // Counts digits standing next to each other, whatever they belong to. A long fraction also trips
  // it, which costs time but does not change the value.
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      if (++run >= 16) return true;
    } else {
      run = 0;
    }
  }
  std::string_view v(s, n);
  // The opening quote is left out of the search, so a longer key with the same ending is caught as
  // well and merely takes the slower path.
  return v.find("mtime_ns\"") != std::string_view::npos || v.find("size_bytes\"") != std::string_view::npos;
}

// One buffer per thread, kept between calls, so a short answer needs no allocation. It only grows.
// The text in it lasts until the next call on the same thread, so it is copied into a JavaScript
// value before returning.
thread_local std::vector<char> t_buf(4096);

enum class Shape { Text, Json };

// Calls f(out, cap) until the text fits. Returns the text as a string (or
// parsed), or the result code as a number when the export gave a status or
// an error instead: the JavaScript side knows what each code means.
template <class F>
napi_value pure_text(napi_env env, F&& f, Shape shape) {
  if (!g_loaded.load(std::memory_order_acquire)) {
    napi_throw_error(env, "ENOLIB", "the library is not loaded");
    return nullptr;
  }
  for (;;) {
    // The export may run more than once for a single JavaScript call, so f must be one that can be
    // repeated. Exports with side effects that write a text go through CallJob instead.
    int32_t rc = f(t_buf.data(), t_buf.size());
    if (rc == 0) {
      size_t n = std::strlen(t_buf.data());
      if (shape == Shape::Json && needs_exact(t_buf.data(), n)) {
        Json j;
        Parser p(t_buf.data(), n);
        // A text the parser refuses is not an error here: it goes back as a string like the
        // others, and the JavaScript side meets it there.
        if (p.parse(j)) return to_js(env, j, false);
      }
      // Nothing JSON.parse would round: the caller parses the string, which
      // is quicker than building the values one N-API call at a time.
      return make_string(env, t_buf.data(), n);
    }
    // A positive code larger than the buffer is the size needed, and the loop tries again with
    // that much room. A positive code that fits in the buffer is a status and a negative one an
    // error, and both go back as numbers. With 4096 bytes, 3 is a status and 9000 a size.
    if (rc < 0 || static_cast<size_t>(rc) <= t_buf.size()) return make_i32(env, rc);
    t_buf.resize(static_cast<size_t>(rc));
  }
}

// N-API fills the slots of arguments that were not passed with undefined, so argv can be read up
// to n however few the caller gave. The size falls back to 1 because C++ has no arrays of length
// zero.
#define ARGS(n)                               \
  size_t argc = n;                            \
  napi_value argv[(n) > 0 ? (n) : 1] = {};    \
  NAPI(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))

// Stands before an export is used directly or captured in a job, because the pointers in g_lib are
// null until Load has succeeded. pure_text makes the same check itself.
#define LIB_OR_THROW()                                                      \
  if (!g_loaded.load(std::memory_order_acquire)) {                          \
    napi_throw_error(env, "ENOLIB", "the library is not loaded");          \
    return nullptr;                                                         \
  }

// ---- the pool ----------------------------------------------------------------

struct EnvState;

// One unit of work: run() on a pool thread, then done() on the thread of
// the environment that asked for it.
struct Job {
  // Jobs are deleted through this base type, both by deliver and by call_job, so the destructor
  // has to be virtual for the derived members to be released.
  virtual ~Job() = default;
  virtual void run() = 0;
  virtual void done(napi_env env) = 0;
  // Keeps the environment's record alive for as long as the job exists, even when the environment
  // itself ends while the job is still running.
  std::shared_ptr<EnvState> state;
};

// The link between the pool threads and one JavaScript environment. The mutex guards alive
// together with the use of tsfn by the pool, so a delivery cannot overlap with the teardown in
// env_cleanup.
struct EnvState {
  std::mutex mutex;
  bool alive = true;
  napi_threadsafe_function tsfn = nullptr;
  size_t pending = 0;  // touched on the environment's thread only
};

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: threads still waiting on a bridge at exit must find
    // their queue in place.
    static Pool* pool = new Pool();
    return *pool;
  }

  // Takes over the job. From here on, either deliver or call_job deletes it.
  void submit(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(job);
    // A thread more whenever the jobs waiting outnumber the idle threads:
    // several calls made in one go each get a thread, not one after another.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    } else {
      // When the pool is full and no thread sleeps, this wakes nobody and nothing is lost: a busy
      // thread looks at the queue before it waits again.
      ready_.notify_one();
    }
  }

  size_t max_threads() const { return max_threads_; }

 private:
  Pool() {
    // Read once, when the pool is first used, and shared by the environments of the process.
    // Values outside 1 .. 1024 and text without a leading number fall back to 16, so 0 does not
    // mean a pool without threads.
    const char* n = std::getenv("TROVANEL_NODE_THREADS");
    long v = n ? std::strtol(n, nullptr, 10) : 0;
    max_threads_ = v > 0 && v <= 1024 ? static_cast<size_t>(v) : 16;
  }

  // The body of a pool thread, which has no way out: threads are detached and threads_ does not go
  // down. The mutex is held except while a job runs and is delivered.
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      // The predicate is tested before sleeping, so a fresh thread whose job is already queued
      // takes it without waiting for a notification.
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      Job* job = queue_.front();
      queue_.pop_front();
      // Released before run(), which may block for long; holding it would stop submit on the
      // JavaScript thread and the other pool threads.
      lock.unlock();
      job->run();
      deliver(job);
      lock.lock();
    }
  }

  static void deliver(Job* job) {
    // A reference of its own, because the job may be deleted below, or by the environment's thread
    // right after it is queued. Without it the state and its locked mutex could go away under the
    // lock guard.
    std::shared_ptr<EnvState> state = job->state;
    std::lock_guard<std::mutex> lock(state->mutex);
    // Checked and called under one lock, so env_cleanup cannot release the function in between.
    // The blocking mode does not in fact block, since Init creates the function without a queue
    // limit. Once the call succeeds, call_job owns the job.
    if (!state->alive ||
        napi_call_threadsafe_function(state->tsfn, job, napi_tsfn_blocking) != napi_ok) {
      delete job;  // its environment is gone; nobody waits for the answer
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job*> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t max_threads_ = 16;
};

// Runs on the environment's thread for a delivered job. N-API passes a null env when the function
// is being torn down with jobs still queued; then no JavaScript can run and the job is just freed.
void call_job(napi_env env, napi_value, void*, void* data) {
  Job* job = static_cast<Job*>(data);
  if (env != nullptr) {
    EnvState& s = *job->state;
    // The last outstanding job lets go of the event loop, so a process with nothing else to do can
    // exit. This is the counterpart of the ref in submit().
    if (--s.pending == 0) napi_unref_threadsafe_function(env, s.tsfn);
    job->done(env);
  }
  delete job;
}

std::shared_ptr<EnvState>* env_state(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<std::shared_ptr<EnvState>*>(data);
}

// Must be called on the environment's thread, which is what lets pending go without a lock. The
// state is stored in the job before the pool sees it, because deliver reads it from there.
void submit(napi_env env, Job* job) {
  auto& state = *env_state(env);
  job->state = state;
  // Only the step from 0 to 1 takes the reference: while at least one promise is open the event
  // loop must stay alive, or the process could exit before the answer arrives.
  if (state->pending++ == 0) napi_ref_threadsafe_function(env, state->tsfn);
  Pool::get().submit(job);
}

// Buffers for exports with side effects: one call, never repeated, so the
// buffer is as large as the caller allows; an anonymous mapping touches only
// the pages the answer reaches.
struct BigBuffer {
  char* data = nullptr;
  size_t cap = 0;
  ~BigBuffer() {
    if (data) munmap(data, cap);
  }
  // Returns at least want bytes, or nullptr when the mapping fails. A smaller mapping is dropped
  // before the larger one is made, since its contents are not needed; on failure the fields are
  // reset so that the destructor does not unmap it twice.
  char* get(size_t want) {
    if (cap < want) {
      if (data) munmap(data, cap);
      void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        data = nullptr;
        cap = 0;
        return nullptr;
      }
      data = static_cast<char*>(p);
      cap = want;
    }
    return data;
  }
};
// Kept per pool thread between jobs, so the mapping has the size of the largest cap that thread
// has met and later jobs with a smaller cap reuse it.
thread_local BigBuffer t_big;

// A job that calls an export with side effects once and resolves its
// promise with {rc, text} shaped on the worker thread already: the text
// parsed, and for a request the answer line inside parsed as well.
struct CallJob : Job {
  // Settled exactly once by done(), either resolved or rejected; N-API frees it at that point, so
  // it must not be touched afterwards.
  napi_deferred deferred = nullptr;
  size_t cap = 0;
  // Called on a pool thread, so whatever it captures must be held by value or owned by it. It must
  // not touch N-API.
  std::function<int32_t(char*, size_t)> call;
  bool nested_response = false;  // the request outcome: parse "response" too
  bool split_list = false;       // 0x1F-joined list to an array
  bool no_text = false;          // the export hands back a code only
  int32_t rc = 0;
  std::string text;
  Json parsed;
  bool parsed_ok = false;
  Json answer;
  bool answer_ok = false;
  // Not empty only when the call was not made at all, for want of a buffer. This is the one case
  // that rejects the promise; codes of the library resolve it.
  std::string failure;

  void run() override {
    if (no_text) {
      rc = call(nullptr, 0);
      return;
    }
    char* out = t_big.get(cap);
    if (out == nullptr) {
      failure = "cannot map an output buffer of the size asked";
      return;
    }
    // The job's own cap is passed and not the size of the mapping, which may be larger from an
    // earlier job, so the limit the caller chose is kept.
    rc = call(out, cap);
    // Only a zero code says that a text was written. After another code the buffer may still hold
    // the answer of an earlier job and must not be read.
    if (rc != 0) return;
    text.assign(out, std::strlen(out));
    // A joined list is not JSON; done() cuts it up instead.
    if (split_list) return;
    Parser p(text.data(), text.size());
    parsed_ok = p.parse(parsed);
    // The outcome carries the answer line as a string under "response". Parsing it here as well
    // spares the event loop that work and keeps its 64-bit integers exact. If it does not parse,
    // answer_ok stays false and the string is left in place.
    if (parsed_ok && nested_response && parsed.type == Json::Object) {
      for (size_t i = 0; i < parsed.keys.size(); ++i) {
        if (parsed.keys[i] == "response" && parsed.items[i].type == Json::String) {
          const std::string& line = parsed.items[i].text;
          Parser q(line.data(), line.size());
          answer_ok = q.parse(answer);
        }
      }
    }
  }

  void done(napi_env env) override {
    if (!failure.empty()) {
      napi_value err = nullptr, msg = nullptr;
      napi_create_string_utf8(env, failure.c_str(), failure.size(), &msg);
      napi_create_error(env, nullptr, msg, &err);
      napi_reject_deferred(env, deferred, err);
      return;
    }
    napi_value result = nullptr;
    if (no_text || rc != 0) {
      result = make_i32(env, rc);  // the caller maps codes to errors
    } else if (split_list) {
      napi_create_array(env, &result);
      uint32_t i = 0;
      size_t start = 0;
      // An empty text means no entries and gives an empty array; without this test the loop would
      // yield one empty string.
      if (!text.empty()) {
        for (;;) {
          size_t sep = text.find('\x1f', start);
          // The last piece has no separator behind it and runs to the end of the text. "a", 0x1F,
          // "b" gives the pieces 0..1 and 2..3, and the loop ends after the second.
          size_t end = sep == std::string::npos ? text.size() : sep;
          napi_set_element(env, result, i++, make_string(env, text.data() + start, end - start));
          if (sep == std::string::npos) break;
          start = sep + 1;
        }
      }
    } else if (!parsed_ok) {
      // The call did succeed, so a text that is not JSON still resolves, as the raw string, and
      // its side effects are not hidden behind an error.
      result = make_string(env, text.data(), text.size());
    } else {
      result = to_js(env, parsed, false);
      // Replaces the string under "response" with the parsed value. answer_ok can only be set when
      // the outcome was an object, so there is something to set the member on.
      if (answer_ok) {
        napi_value key = make_string(env, "response", 8);
        napi_set_property(env, result, key, to_js(env, answer, false));
      }
    }
    napi_resolve_deferred(env, deferred, result);
  }
};

// Takes over the job in both outcomes: it is deleted here when no promise can be made and
// otherwise goes to the pool. The promise is created first, because done() needs the deferred.
napi_value start_call(napi_env env, CallJob* job) {
  napi_value promise = nullptr;
  if (napi_create_promise(env, &job->deferred, &promise) != napi_ok) {
    delete job;
    napi_throw_error(env, nullptr, "cannot create a promise");
    return nullptr;
  }
  submit(env, job);
  return promise;
}

// Reads an optional buffer size. ok tells a usable result from a failure; when it is false an
// exception is pending and the caller must return without starting a job.
size_t cap_arg(napi_env env, napi_value v, size_t fallback, bool& ok) {
  napi_valuetype t;
  napi_typeof(env, v, &t);
  ok = true;
  if (t == napi_undefined || t == napi_null) return fallback;
  uint64_t cap = 0;
  if (!get_u64(env, v, cap)) {
    ok = false;
    return 0;
  }
  // Zero is refused because even an empty answer needs its closing NUL. The check comes before the
  // job exists, so a wrong size costs no call to the library.
  if (cap < 1 || cap > (uint64_t{1} << 40)) {
    napi_throw_range_error(env, nullptr, "outCap must lie in 1 .. 2^40");
    ok = false;
    return 0;
  }
  return static_cast<size_t>(cap);
}

// 64 MiB, or 67108864 bytes, of address space when the caller names no size.
constexpr size_t kRequestCap = size_t{64} << 20;
// 1 MiB, used for the answers of opening a session or a file, whose default is smaller than that
// of a request.
constexpr size_t kOpenCap = size_t{1} << 20;

// ---- request ids ----------------------------------------------------------------
//
// One counter for the whole process: the addon is loaded once however many
// worker threads require it, so ids made on different workers never meet.
std::atomic<uint64_t> g_request_counter{0};

std::string next_request_id() {
  // The process id keeps the ids of two processes apart and the counter those within one: the
  // first id of process 4321 is node_4321_1. Relaxed order is enough, because the number has to be
  // unique and orders no other memory.
  return "node_" + std::to_string(static_cast<long long>(getpid())) + "_" +
         std::to_string(g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- exported functions ----------------------------------------------------------

napi_value Load(napi_env env, napi_callback_info info) {
  ARGS(1);
  Text path;
  if (!get_text(env, argv[0], path) || path.null) return throw_type(env, "load(path)");
  std::lock_guard<std::mutex> lock(g_lib_mutex);
  // The first successful load wins for the whole process: a later call, with whatever path, gets
  // the path of the library already open.
  if (g_loaded.load()) return make_string(env, g_lib_path.data(), g_lib_path.size());
  void* h = dlopen(path.get(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    napi_value r = nullptr;
    // A library that cannot be opened is reported as an object with an "error" member and not
    // thrown, so the caller can try another path. A wrong argument does throw.
    napi_create_object(env, &r);
    std::string msg = e ? e : "dlopen failed";
    napi_set_named_property(env, r, "error", make_string(env, msg.data(), msg.size()));
    return r;
  }
  // Filled apart from g_lib, so a library that lacks some symbols leaves the shared table
  // untouched and a further Load can still succeed. The names of the missing ones are gathered so
  // that one message lists them together.
  Lib lib;
  std::string missing;
#define X(name, ret, ...)                                                                    \
  lib.name = reinterpret_cast<ret (*)(__VA_ARGS__)>(dlsym(h, "trovanel_" #name));            \
  if (lib.name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string("trovanel_" #name);
  TROVANEL_EXPORTS(X)
#undef X
  if (!missing.empty()) {
    dlclose(h);
    std::string msg = "not a trovanel library of this major version: missing " + missing;
    napi_value r = nullptr;
    napi_create_object(env, &r);
    napi_set_named_property(env, r, "error", make_string(env, msg.data(), msg.size()));
    return r;
  }
  // The library is not closed again after this point, since the table and the jobs built on it
  // keep its addresses.
  g_lib = lib;
  // Where the loader actually found it (a bare name goes through its search).
  Dl_info di{};
  // Any function of the library would serve to ask which file its address belongs to. If the
  // loader cannot tell, the path that was given is kept.
  if (dladdr(reinterpret_cast<void*>(g_lib.bridge_result_object), &di) != 0 && di.dli_fname) {
    g_lib_path = di.dli_fname;
  } else {
    g_lib_path = path.value;
  }
  g_loaded.store(true, std::memory_order_release);
  return make_string(env, g_lib_path.data(), g_lib_path.size());
}

napi_value Loaded(napi_env env, napi_callback_info) {
  napi_value r = nullptr;
  // The path may be read without the mutex once the flag is true, because Load wrote it before
  // setting the flag.
  if (!g_loaded.load()) {
    napi_get_null(env, &r);
    return r;
  }
  return make_string(env, g_lib_path.data(), g_lib_path.size());
}

napi_value PoolSize(napi_env env, napi_callback_info) {
  // The limit the pool may grow to, not the number of threads running now.
  return make_i32(env, static_cast<int32_t>(Pool::get().max_threads()));
}

// Pure exports of texts only: (text...) -> text, JSON or a result code.
#define PURE_T1(Name, fn, shape)                                                          \
  napi_value Name(napi_env env, napi_callback_info info) {                                \
    ARGS(1);                                                                              \
    Text a;                                                                               \
    if (!get_text(env, argv[0], a)) return nullptr;                                       \
    return pure_text(env, [&](char* o, size_t c) { return g_lib.fn(a.get(), o, c); }, shape); \
  }
// The arguments are converted before the lambda is built, and the lambda may capture them by
// reference because pure_text calls it, perhaps several times, before this function returns.
#define PURE_T2(Name, fn, shape)                                                          \
  napi_value Name(napi_env env, napi_callback_info info) {                                \
    ARGS(2);                                                                              \
    Text a, b;                                                                            \
    if (!get_text(env, argv[0], a) || !get_text(env, argv[1], b)) return nullptr;         \
    return pure_text(env, [&](char* o, size_t c) { return g_lib.fn(a.get(), b.get(), o, c); }, \
                     shape);                                                              \
  }
// The third text is called d because c already names the capacity inside the lambda.
#define PURE_T3(Name, fn, shape)                                                          \
  napi_value Name(napi_env env, napi_callback_info info) {                                \
    ARGS(3);                                                                              \
    Text a, b, d;                                                                         \
    if (!get_text(env, argv[0], a) || !get_text(env, argv[1], b) ||                       \
        !get_text(env, argv[2], d))                                                       \
      return nullptr;                                                                     \
    return pure_text(                                                                     \
        env, [&](char* o, size_t c) { return g_lib.fn(a.get(), b.get(), d.get(), o, c); }, shape); \
  }
// For exports that answer with a code and write no text. They are called exactly once, without the
// retry of pure_text, which also makes this form fit for exports that change state, such as
// entering and leaving a lane.
#define CODE_T1(Name, fn)                                 \
  napi_value Name(napi_env env, napi_callback_info info) { \
    ARGS(1);                                              \
    LIB_OR_THROW();                                       \
    Text a;                                               \
    if (!get_text(env, argv[0], a)) return nullptr;       \
    return make_i32(env, g_lib.fn(a.get()));              \
  }

// The shape changes only what happens to a successful text: Shape::Json has it checked for
// integers a double would round and parsed here if there are some, while Shape::Text hands it back
// as it is.
PURE_T2(BuildEofErrorEnvelope, bridge_build_eof_error_envelope, Shape::Text)
PURE_T1(ErrorCode, bridge_error_code, Shape::Text)
PURE_T2(ErrorMessage, bridge_error_message, Shape::Text)
PURE_T1(ExtractHandshake, bridge_extract_handshake, Shape::Json)
PURE_T1(ParseMirrorResult, bridge_parse_mirror_result, Shape::Json)
PURE_T1(ParseResponsePacket, bridge_parse_response_packet, Shape::Json)
PURE_T1(PayloadMethodLabel, bridge_payload_method_label, Shape::Text)
CODE_T1(ResponseEnvelopeValid, bridge_response_envelope_valid)
PURE_T1(ResponseStatus, bridge_response_status, Shape::Json)
PURE_T1(ResultObject, bridge_result_object, Shape::Json)
PURE_T1(BrokerHandshake, broker_handshake, Shape::Text)
CODE_T1(BrokerIsActive, broker_is_active)
PURE_T3(MapLocalToRemote, file_map_local_to_remote, Shape::Text)
PURE_T1(NormalizeCodeServer, settings_normalize_code_server, Shape::Json)
PURE_T1(NormalizeExtensions, settings_normalize_extensions, Shape::Json)
PURE_T2(MergeExtensionCatalog, settings_merge_extension_catalog, Shape::Json)
PURE_T1(NormalizePipeline, settings_normalize_pipeline, Shape::Json)
PURE_T2(ParseRuffDiagnostics, tool_parse_ruff_diagnostics, Shape::Json)
CODE_T1(EnterLane, orch_enter_interactive_lane)
CODE_T1(ExitLane, orch_exit_interactive_lane)
CODE_T1(LaneIsPaused, orch_lane_is_paused)
PURE_T1(NormalizeRemoteRoot, workspace_normalize_remote_root, Shape::Text)
PURE_T3(CacheKey, workspace_cache_key, Shape::Text)
PURE_T1(DeriveVenvName, interpreter_derive_venv_name, Shape::Text)

napi_value IsExternalCachePath(napi_env env, napi_callback_info info) {
  ARGS(2);
  LIB_OR_THROW();
  Text a, b;
  if (!get_text(env, argv[0], a) || !get_text(env, argv[1], b)) return nullptr;
  return make_i32(env, g_lib.file_is_external_cache_path(a.get(), b.get()));
}

napi_value MapRemoteToLocal(napi_env env, napi_callback_info info) {
  ARGS(4);
  Text a, b, d;
  uint64_t depth = 0;
  if (!get_text(env, argv[0], a) || !get_text(env, argv[1], b) || !get_text(env, argv[2], d) ||
      !get_u64(env, argv[3], depth))
    return nullptr;
  return pure_text(
      env,
      [&](char* o, size_t c) { return g_lib.file_map_remote_to_local(a.get(), b.get(), d.get(), depth, o, c); },
      Shape::Text);
}

napi_value MapExternal(napi_env env, napi_callback_info info) {
  ARGS(3);
  Text a, b;
  uint64_t depth = 0;
  if (!get_text(env, argv[0], a) || !get_text(env, argv[1], b) || !get_u64(env, argv[2], depth))
    return nullptr;
  return pure_text(
      env,
      [&](char* o, size_t c) { return g_lib.file_map_external_remote_to_local(a.get(), b.get(), depth, o, c); },
      Shape::Text);
}

napi_value StderrTail(napi_env env, napi_callback_info info) {
  ARGS(2);
  Text a;
  uint64_t limit = 0;
  if (!get_text(env, argv[0], a) || !get_u64(env, argv[1], limit)) return nullptr;
  // The tail may have grown between the call that reported the size and the repeat; pure_text
  // simply goes round again until it fits.
  return pure_text(env, [&](char* o, size_t c) { return g_lib.broker_stderr_tail(a.get(), limit, o, c); },
                   Shape::Text);
}

napi_value IsLikelyBinary(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  Bytes b;
  // No copy is needed, since the export runs before this function returns and the JavaScript
  // memory cannot change or move away meanwhile.
  if (!get_bytes(env, argv[0], b, false)) return nullptr;
  return make_i32(env, g_lib.file_is_likely_binary(b.data, b.len));
}

napi_value OpenGuardReason(napi_env env, napi_callback_info info) {
  ARGS(4);
  LIB_OR_THROW();
  uint32_t kind = 0;
  uint64_t size = 0, max = 0;
  int zero = 0;
  if (!get_u32(env, argv[0], kind) || !get_u64(env, argv[1], size) || !get_u64(env, argv[2], max) ||
      !get_flag(env, argv[3], zero))
    return nullptr;
  return make_i32(env, g_lib.file_open_guard_reason(kind, size, max, zero));
}

// Stamps arrive flattened: present, word 1, word 2, kind (twice).
bool get_stamp(napi_env env, napi_value* v, int& present, uint64_t& w1, uint64_t& w2, uint32_t& kind) {
  // Takes four consecutive arguments starting at v and stops at the first bad one. The two words
  // accept bigints, so values in nanoseconds pass through unrounded. They must be valid integers
  // even when present is false.
  return get_flag(env, v[0], present) && get_u64(env, v[1], w1) && get_u64(env, v[2], w2) &&
         get_u32(env, v[3], kind);
}

napi_value ReloadRecommendation(napi_env env, napi_callback_info info) {
  ARGS(9);
  LIB_OR_THROW();
  int gate = 0, bp = 0, cp = 0;
  uint64_t b1 = 0, b2 = 0, c1 = 0, c2 = 0;
  uint32_t bk = 0, ck = 0;
  // Nine arguments in all: the flag at 0, the first stamp at 1 to 4 and the second at 5 to 8.
  if (!get_flag(env, argv[0], gate) || !get_stamp(env, argv + 1, bp, b1, b2, bk) ||
      !get_stamp(env, argv + 5, cp, c1, c2, ck))
    return nullptr;
  return make_i32(env, g_lib.file_reload_recommendation(gate, bp, b1, b2, bk, cp, c1, c2, ck));
}

napi_value SaveDecision(napi_env env, napi_callback_info info) {
  ARGS(8);
  LIB_OR_THROW();
  int bp = 0, cp = 0;
  uint64_t b1 = 0, b2 = 0, c1 = 0, c2 = 0;
  uint32_t bk = 0, ck = 0;
  // Two stamps and no leading flag, so they start at 0 and 4, one place earlier than in
  // ReloadRecommendation.
  if (!get_stamp(env, argv, bp, b1, b2, bk) || !get_stamp(env, argv + 4, cp, c1, c2, ck)) return nullptr;
  return make_i32(env, g_lib.file_save_decision(bp, b1, b2, bk, cp, c1, c2, ck));
}

napi_value BumpGeneration(napi_env env, napi_callback_info) {
  LIB_OR_THROW();
  napi_value r = nullptr;
  // A bigint whatever its size, so the type of a token does not change as the counter grows. The
  // functions that take a token back read it with get_u64, which accepts this form.
  napi_create_bigint_uint64(env, g_lib.orch_bump_connect_generation(), &r);
  return r;
}

napi_value TokenIsStale(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  uint64_t t = 0;
  if (!get_u64(env, argv[0], t)) return nullptr;
  return make_i32(env, g_lib.orch_is_connect_token_stale(t));
}

napi_value SetInflight(napi_env env, napi_callback_info info) {
  ARGS(2);
  LIB_OR_THROW();
  uint64_t t = 0;
  Text host;
  // The host may be null and then reaches the library as a NULL pointer, whose meaning is left to
  // the library.
  if (!get_u64(env, argv[0], t) || !get_text(env, argv[1], host)) return nullptr;
  return make_i32(env, g_lib.orch_set_connect_inflight(t, host.get()));
}

napi_value ClearInflightIf(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  uint64_t t = 0;
  if (!get_u64(env, argv[0], t)) return nullptr;
  return make_i32(env, g_lib.orch_clear_connect_inflight_if(t));
}

napi_value InflightHost(napi_env env, napi_callback_info) {
  return pure_text(env, [&](char* o, size_t c) { return g_lib.orch_inflight_host(o, c); }, Shape::Text);
}

napi_value PressureLabel(napi_env env, napi_callback_info info) {
  ARGS(4);
  int ratio = 0;
  uint64_t depth = 0, dropped = 0, capacity = 0;
  if (!get_flag(env, argv[0], ratio) || !get_u64(env, argv[1], depth) || !get_u64(env, argv[2], dropped) ||
      !get_u64(env, argv[3], capacity))
    return nullptr;
  return pure_text(
      env, [&](char* o, size_t c) { return g_lib.queue_pressure_label(ratio, depth, dropped, capacity, o, c); },
      Shape::Text);
}

napi_value TailLabels(napi_env env, napi_callback_info info) {
  ARGS(2);
  Text labels;
  uint64_t count = 0;
  if (!get_text(env, argv[0], labels) || !get_u64(env, argv[1], count)) return nullptr;
  // Labels go in as one text and the answer comes back as JSON, so this is the form with a count
  // that takes Shape::Json.
  return pure_text(env, [&](char* o, size_t c) { return g_lib.queue_tail_labels_json(labels.get(), count, o, c); },
                   Shape::Json);
}

napi_value WatcherDrain(napi_env env, napi_callback_info info) {
  ARGS(1);
  uint64_t h = 0;
  if (!get_u64(env, argv[0], h)) return nullptr;
  // Gives the drained text as one string, still joined; the watch thread's events are split into
  // an array by watch_call instead. The repeat after a short buffer counts on the library keeping
  // what did not fit.
  return pure_text(env, [&](char* o, size_t c) { return g_lib.local_watcher_drain(h, o, c); }, Shape::Text);
}

napi_value WatcherStop(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  uint64_t h = 0;
  if (!get_u64(env, argv[0], h)) return nullptr;
  return make_i32(env, g_lib.local_watcher_stop(h));
}

// ---- blocking exports: a promise each, run on the pool ------------------------

CallJob* new_job(size_t cap) {
  // The caller owns the result until it passes it to start_call, so the arguments are checked
  // before this is called and an early return leaks nothing.
  auto* job = new CallJob();
  job->cap = cap;
  return job;
}

napi_value OpenSession(napi_env env, napi_callback_info info) {
  ARGS(6);
  LIB_OR_THROW();
  Text key, program, revision, envj;
  uint64_t timeout = 0;
  bool ok = false;
  if (!get_text(env, argv[0], key) || !get_text(env, argv[1], program) ||
      !get_text(env, argv[2], revision) || !get_text(env, argv[3], envj) || !get_u64(env, argv[4], timeout))
    return nullptr;
  size_t cap = cap_arg(env, argv[5], kOpenCap, ok);
  if (!ok) return nullptr;
  CallJob* job = new_job(cap);
  // The texts are captured whole and their pointers taken inside the lambda, on the pool thread. A
  // pointer taken out here would refer to locals that are gone by then.
  job->call = [key, program, revision, envj, timeout](char* o, size_t c) {
    return g_lib.broker_open_session(key.get(), program.get(), revision.get(), envj.get(), timeout, o, c);
  };
  return start_call(env, job);
}

// Appends s as a JSON string literal. Bytes from 0x80 up pass through unchanged, so UTF-8 stays as
// it is and the output is valid only if the input was.
void json_quote(std::string& out, const std::string& s) {
  static const char* hexd = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hexd[c >> 4];
          out += hexd[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Adds the generated id to a successful outcome, since the caller of request() did not choose it
// and would not otherwise learn it.
struct RequestJob : CallJob {
  std::string id;
  void done(napi_env env) override {
    bool plain = failure.empty() && rc == 0 && parsed_ok;
    // Failures, result codes and texts that did not parse keep the handling of the base class,
    // which settles the promise; hence the return straight after.
    if (!plain) return CallJob::done(env);
    napi_value result = to_js(env, parsed, false);
    if (answer_ok) napi_set_named_property(env, result, "response", to_js(env, answer, false));
    napi_set_named_property(env, result, "request_id", make_string(env, id.data(), id.size()));
    napi_resolve_deferred(env, deferred, result);
  }
};

// request(key, method, paramsJson, timeoutMs, outCap): the line is made
// here so that its id comes from the process-wide counter.
napi_value Request(napi_env env, napi_callback_info info) {
  ARGS(5);
  LIB_OR_THROW();
  Text key, method, params;
  uint64_t timeout = 0;
  bool ok = false;
  if (!get_text(env, argv[0], key) || !get_text(env, argv[1], method) || !get_text(env, argv[2], params) ||
      !get_u64(env, argv[3], timeout))
    return nullptr;
  // A null method cannot be left to the library to refuse, because it would already have been
  // written into the line as an empty string.
  if (method.null) return throw_type(env, "the method must be a string");
  size_t cap = cap_arg(env, argv[4], kRequestCap, ok);
  if (!ok) return nullptr;
  auto* job = new RequestJob();
  job->cap = cap;
  job->nested_response = true;
  job->id = next_request_id();
  // The id is made of letters, digits and underscores and needs no escaping; the method does. A
  // call of "ping" without params gives {"id":"node_4321_1","method":"ping","params":{}}.
  std::string line = "{\"id\":\"" + job->id + "\",\"method\":";
  json_quote(line, method.value);
  line += ",\"params\":";
  // The params are inserted as they stand, so the caller must pass a finished JSON text. Null and
  // the empty string stand for an empty object.
  line += params.null || params.value.empty() ? std::string("{}") : params.value;
  line += '}';
  // The id is copied and not moved, because done() reads job->id later. The line is not needed
  // again and is moved.
  job->call = [key, id = job->id, line = std::move(line), timeout](char* o, size_t c) {
    return g_lib.broker_request(key.get(), id.c_str(), line.c_str(), timeout, o, c);
  };
  return start_call(env, job);
}

// brokerRequest(key, id, line, timeoutMs, outCap): the export as it is.
napi_value RequestLine(napi_env env, napi_callback_info info) {
  ARGS(5);
  LIB_OR_THROW();
  Text key, id, line;
  uint64_t timeout = 0;
  bool ok = false;
  if (!get_text(env, argv[0], key) || !get_text(env, argv[1], id) || !get_text(env, argv[2], line) ||
      !get_u64(env, argv[3], timeout))
    return nullptr;
  size_t cap = cap_arg(env, argv[4], kRequestCap, ok);
  if (!ok) return nullptr;
  CallJob* job = new_job(cap);
  // The outcome is shaped as for Request, with the answer parsed, but no request_id is added: the
  // caller supplied the id.
  job->nested_response = true;
  job->call = [key, id, line, timeout](char* o, size_t c) {
    return g_lib.broker_request(key.get(), id.get(), line.get(), timeout, o, c);
  };
  return start_call(env, job);
}

napi_value NextRequestId(napi_env env, napi_callback_info) {
  // For callers who build the line themselves for brokerRequest. Drawing from the shared counter
  // keeps such an id apart from those request() makes.
  std::string id = next_request_id();
  return make_string(env, id.data(), id.size());
}

napi_value Reset(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  Text key;
  if (!get_text(env, argv[0], key)) return nullptr;
  CallJob* job = new_job(0);
  // No buffer is mapped and the lambda ignores its arguments, which are a null pointer and 0; the
  // promise resolves with the code.
  job->no_text = true;
  job->call = [key](char*, size_t) { return g_lib.broker_reset(key.get()); };
  return start_call(env, job);
}

napi_value ShutdownAll(napi_env env, napi_callback_info) {
  LIB_OR_THROW();
  CallJob* job = new_job(0);
  job->no_text = true;
  job->call = [](char*, size_t) { return g_lib.broker_shutdown_all(); };
  return start_call(env, job);
}

napi_value OpenTransaction(napi_env env, napi_callback_info info) {
  ARGS(8);
  LIB_OR_THROW();
  Text key, remote, local;
  uint64_t max = 0, sniff = 0, timeout = 0;
  int zero = 0;
  bool ok = false;
  if (!get_text(env, argv[0], key) || !get_text(env, argv[1], remote) || !get_text(env, argv[2], local) ||
      !get_u64(env, argv[3], max) || !get_u64(env, argv[4], sniff) || !get_flag(env, argv[5], zero) ||
      !get_u64(env, argv[6], timeout))
    return nullptr;
  size_t cap = cap_arg(env, argv[7], kOpenCap, ok);
  if (!ok) return nullptr;
  CallJob* job = new_job(cap);
  // Captures by value the variables the lambda uses, so the three texts are copied into the job
  // and the references held here may end.
  job->call = [=](char* o, size_t c) {
    return g_lib.file_open_transaction(key.get(), remote.get(), local.get(), max, sniff, zero, timeout, o, c);
  };
  return start_call(env, job);
}

napi_value HydrateApply(napi_env env, napi_callback_info info) {
  ARGS(12);
  LIB_OR_THROW();
  Text mirror, key, remote, names;
  uint64_t batch = 0, pause = 0, max = 0, sniff = 0, timeout = 0, workers = 0;
  int zero = 0;
  bool ok = false;
  if (!get_text(env, argv[0], mirror) || !get_text(env, argv[1], key) || !get_text(env, argv[2], remote) ||
      !get_text(env, argv[3], names) || !get_u64(env, argv[4], batch) || !get_u64(env, argv[5], pause) ||
      !get_u64(env, argv[6], max) || !get_u64(env, argv[7], sniff) || !get_flag(env, argv[8], zero) ||
      !get_u64(env, argv[9], timeout) || !get_u64(env, argv[10], workers))
    return nullptr;
  size_t cap = cap_arg(env, argv[11], kRequestCap, ok);
  if (!ok) return nullptr;
  CallJob* job = new_job(cap);
  // Runs exactly once with the buffer of the size asked: hydrating again because an answer did not
  // fit would repeat its side effects.
  job->call = [=](char* o, size_t c) {
    return g_lib.eager_hydrate_apply(mirror.get(), key.get(), remote.get(), names.get(), batch, pause, max,
                                     sniff, zero, timeout, workers, o, c);
  };
  return start_call(env, job);
}

// The candidate search is pure but walks a whole tree, so it runs on the
// pool too; being pure, it may be called again with a larger buffer.
struct ListJob : CallJob {
  void run() override {
    // A buffer that starts small and is freed with the job takes the place of the per-thread
    // mapping, as the size is found by asking and no cap is needed.
    std::vector<char> buf(4096);
    for (;;) {
      rc = call(buf.data(), buf.size());
      // The same reading of codes as in pure_text: larger than the buffer means a size, and
      // anything else ends the loop.
      if (rc > 0 && static_cast<size_t>(rc) > buf.size()) {
        buf.resize(static_cast<size_t>(rc));
        continue;
      }
      break;
    }
    if (rc == 0) text.assign(buf.data(), std::strlen(buf.data()));
  }
};

napi_value FindCandidates(napi_env env, napi_callback_info info) {
  ARGS(2);
  LIB_OR_THROW();
  Text mirror, names;
  if (!get_text(env, argv[0], mirror) || !get_text(env, argv[1], names)) return nullptr;
  auto* job = new ListJob();
  // Makes the inherited done() turn the joined text into an array of strings.
  job->split_list = true;
  job->call = [=](char* o, size_t c) { return g_lib.eager_hydrate_find_candidates(mirror.get(), names.get(), o, c); };
  return start_call(env, job);
}

napi_value AtomicWrite(napi_env env, napi_callback_info info) {
  ARGS(2);
  LIB_OR_THROW();
  Text path;
  // Shared and not captured by value: Bytes holds a pointer into its own string, and a copy of the
  // struct would still point into the original. With the shared pointer, copies of the lambda
  // refer to the same object.
  auto bytes = std::make_shared<Bytes>();
  // Copied, because the write happens after this function has returned and JavaScript may by then
  // have changed or dropped the buffer.
  if (!get_text(env, argv[0], path) || !get_bytes(env, argv[1], *bytes, true)) return nullptr;
  CallJob* job = new_job(0);
  job->no_text = true;
  job->call = [path, bytes](char*, size_t) {
    return g_lib.file_atomic_write(path.get(), bytes->data, bytes->len);
  };
  return start_call(env, job);
}

// A watch starts on the pool (it walks the tree to add a watch per folder)
// and resolves with its handle as a number; 0 when it could not start.
struct StartJob : CallJob {
  uint64_t handle = 0;
  Text root;
  // Replaces the run() of CallJob, so call, cap and the parsing fields stay unused; from the base
  // it takes the promise and the way through the pool.
  void run() override { handle = g_lib.local_watcher_start(root.get()); }
  void done(napi_env env) override {
    napi_value r = nullptr;
    napi_create_double(env, static_cast<double>(handle), &r);
    napi_resolve_deferred(env, deferred, r);
  }
};

napi_value WatcherStart(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  auto* job = new StartJob();
  // The text is read straight into the job, so the job exists before the check and has to be
  // deleted by hand on failure; start_call has not taken it over yet.
  if (!get_text(env, argv[0], job->root)) {
    delete job;
    return nullptr;
  }
  return start_call(env, job);
}

// ---- the watcher's poll thread ------------------------------------------------
//
// Each watched tree gets one thread that drains it every interval and hands
// non-empty drains to the JavaScript callback. It holds the event loop open
// while the watch runs, as fs.watch does.

struct WatchEvent {
  // Either a non-empty joined text with code 0, or a negative code with no text. The poll thread
  // makes it and watch_call frees it.
  std::string joined;
  int32_t code = 0;
};

// Belongs to the JavaScript external that WatcherPoll returns and is deleted in watch_finalize and
// nowhere else once the watch runs. The poll thread uses it through a bare pointer, so the thread
// must be joined first.
struct Watch {
  uint64_t handle = 0;
  uint64_t interval_ms = 50;
  napi_threadsafe_function tsfn = nullptr;
  napi_env env = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  // Shared with the poll thread and guarded by the mutex. stopped, below it, is used on the
  // environment's thread alone and makes stop() run its work once.
  bool stopping = false;
  bool stopped = false;

  void loop() {
    std::vector<char> buf(4096);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Serves as both the pause between drains and the place where stop() is noticed: a
      // notification ends the wait early, so closing does not sit out a long interval.
      wake.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping; });
      if (stopping) return;
      // Let go while draining and delivering, so that stop() can set its flag at once. It is taken
      // again before the next wait.
      lock.unlock();
      int32_t rc = g_lib.local_watcher_drain(handle, buf.data(), buf.size());
      // Grows until the drain fits. The larger buffer stays for the following rounds.
      while (rc > 0 && static_cast<size_t>(rc) > buf.size()) {
        buf.resize(static_cast<size_t>(rc));
        rc = g_lib.local_watcher_drain(handle, buf.data(), buf.size());
      }
      WatchEvent* ev = nullptr;
      // An empty drain makes no event, so a quiet tree does not wake the event loop.
      if (rc == 0 && buf[0] != '\0') {
        ev = new WatchEvent();
        ev->joined.assign(buf.data(), std::strlen(buf.data()));
      } else if (rc < 0) {
        ev = new WatchEvent();
        ev->code = rc;
      }
      // The event passes to watch_call when queued; if the function is already closing nobody else
      // will free it. The queue has no limit, so this does not block, which matters because stop()
      // waits for this thread on the thread that empties the queue.
      if (ev != nullptr && napi_call_threadsafe_function(tsfn, ev, napi_tsfn_blocking) != napi_ok) {
        delete ev;
      }
      lock.lock();
      // Other negative codes are reported and the polling goes on. Leaving here does not free the
      // watch: the callback is held until stop() has run.
      if (rc == -1) return;  // the handle is gone: nothing more will come
    }
  }

  // On the environment's thread: joins the poll thread; events already
  // queued are still delivered and then the callback is let go.
  void stop() {
    if (stopped) return;
    stopped = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // The thread must be finished before the next two lines, since it uses both the handle and the
    // function. The wait lasts at most for the round in progress.
    if (thread.joinable()) thread.join();
    // Ends the library's watch too, so a handle given to watch() belongs to it and needs no
    // separate localWatcherStop.
    g_lib.local_watcher_stop(handle);
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }
};

// Joins the poll thread when the environment ends without unwatch() having been called. The Watch
// is not deleted here, as the external's finalizer still refers to it.
void watch_cleanup(void* arg) {
  auto* w = static_cast<Watch*>(arg);
  w->stop();
}

// The callback's one argument tells the two kinds of event apart: an array of strings for changes,
// a negative number for an error. With a null env or callback, during teardown, the event is freed
// and nothing is called.
void watch_call(napi_env env, napi_value callback, void*, void* data) {
  auto* ev = static_cast<WatchEvent*>(data);
  if (env != nullptr && callback != nullptr) {
    napi_value arg = nullptr;
    if (ev->code != 0) {
      arg = make_i32(env, ev->code);
    } else {
      napi_create_array(env, &arg);
      uint32_t i = 0;
      size_t start = 0;
      for (;;) {
        size_t sep = ev->joined.find('\x1f', start);
        size_t end = sep == std::string::npos ? ev->joined.size() : sep;
        napi_set_element(env, arg, i++, make_string(env, ev->joined.data() + start, end - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
    }
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_call_function(env, undefined, callback, 1, &arg, nullptr);
  }
  delete ev;
}

// A Watcher dropped without close(): its callback is what kept it reachable,
// so this runs only once the watch is stopped, but stopping again is safe.
void watch_finalize(napi_env env, void* data, void*) {
  auto* w = static_cast<Watch*>(data);
  if (!w->stopped) {
    // The hook holds the bare pointer, so it must be removed before the delete below, or the
    // environment's teardown would call it on freed memory.
    napi_remove_env_cleanup_hook(env, watch_cleanup, w);
    w->stop();
  }
  delete w;
}

napi_value WatcherPoll(napi_env env, napi_callback_info info) {
  ARGS(3);
  LIB_OR_THROW();
  uint64_t handle = 0, interval = 0;
  if (!get_u64(env, argv[0], handle) || !get_u64(env, argv[1], interval)) return nullptr;
  auto* w = new Watch();
  w->handle = handle;
  // Clamped to 1 .. 60000 ms and not refused: 0 becomes 1, so the thread does not spin, and an
  // hour becomes one minute.
  w->interval_ms = std::max<uint64_t>(1, std::min<uint64_t>(interval, 60000));
  w->env = env;
  napi_value name = make_string(env, "trovanel-watch", 14);
  // Created before the thread that uses it. A third argument that is not a function fails here,
  // and the watch is deleted before the thread has started.
  if (napi_create_threadsafe_function(env, argv[2], nullptr, name, 0, 1, nullptr, nullptr, nullptr, watch_call,
                                      &w->tsfn) != napi_ok) {
    delete w;
    return throw_type(env, "watch(handle, intervalMs, callback)");
  }
  w->thread = std::thread([w] { w->loop(); });
  // Hooks run in reverse order of being added, so this one comes before the env_cleanup that Init
  // added, and the watch is stopped first.
  napi_add_env_cleanup_hook(env, watch_cleanup, w);
  napi_value external = nullptr;
  NAPI(napi_create_external(env, w, watch_finalize, nullptr, &external));
  return external;
}

napi_value WatcherUnpoll(napi_env env, napi_callback_info info) {
  ARGS(1);
  void* data = nullptr;
  NAPI(napi_get_value_external(env, argv[0], &data));
  auto* w = static_cast<Watch*>(data);
  if (!w->stopped) {
    // Removed before stopping, so the hook does not come again for this watch. The memory stays
    // until the external is collected, which is why a second unwatch() finds a valid object and
    // does nothing.
    napi_remove_env_cleanup_hook(env, watch_cleanup, w);
    w->stop();
  }
  napi_value r = nullptr;
  napi_get_undefined(env, &r);
  return r;
}

// The cheapest call a foreign-function layer can make of an export: one
// text in, this thread's buffer, the text back as a string. The benchmark
// measures the binding against it.
napi_value RawResultObject(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  Text a;
  if (!get_text(env, argv[0], a)) return nullptr;
  // Called once with the buffer as it is: unlike in pure_text, an answer that does not fit comes
  // back as its size and is not tried again.
  int32_t rc = g_lib.bridge_result_object(a.get(), t_buf.data(), t_buf.size());
  if (rc != 0) return make_i32(env, rc);
  return make_string(env, t_buf.data(), std::strlen(t_buf.data()));
}

napi_value RawNormalizeRoot(napi_env env, napi_callback_info info) {
  ARGS(1);
  LIB_OR_THROW();
  Text a;
  if (!get_text(env, argv[0], a)) return nullptr;
  int32_t rc = g_lib.workspace_normalize_remote_root(a.get(), t_buf.data(), t_buf.size());
  if (rc != 0) return make_i32(env, rc);
  return make_string(env, t_buf.data(), std::strlen(t_buf.data()));
}

napi_value ParseJson(napi_env env, napi_callback_info info) {
  ARGS(1);
  Text a;
  // Goes through the exact parser whatever the text holds, without the check of needs_exact, so
  // the bigint rules apply to the result. It needs no library and works before load().
  if (!get_text(env, argv[0], a) || a.null) return throw_type(env, "parseJson(text)");
  Json j;
  Parser p(a.value.data(), a.value.size());
  if (!p.parse(j)) {
    napi_throw_error(env, "EJSON", "not a JSON text");
    return nullptr;
  }
  return to_js(env, j, false);
}

void job_finalize(napi_env, void*, void*) {}

void env_cleanup(void* arg) {
  auto* holder = static_cast<std::shared_ptr<EnvState>*>(arg);
  // Waits for a delivery in progress. After it, pool threads find alive false and delete their
  // finished jobs themselves.
  std::lock_guard<std::mutex> lock((*holder)->mutex);
  (*holder)->alive = false;
  // Abort, and not a plain release: the function closes at once, and jobs still queued reach
  // call_job with a null env and are freed.
  napi_release_threadsafe_function((*holder)->tsfn, napi_tsfn_abort);
}

void instance_finalize(napi_env, void* data, void*) {
  // Drops the environment's own reference only. Jobs still running hold theirs, so the record
  // lives until the last of them is deleted.
  delete static_cast<std::shared_ptr<EnvState>*>(data);
}

napi_value Init(napi_env env, napi_value exports) {
  // Instance data is a single raw pointer, so the shared pointer itself is put on the heap. Each
  // environment that loads the addon, worker threads included, runs Init and gets a state of its
  // own, while the pool and the library are shared.
  auto* holder = new std::shared_ptr<EnvState>(std::make_shared<EnvState>());
  napi_value name = make_string(env, "trovanel-pool", 13);
  // Made without a JavaScript function, since call_job settles promises itself. The 0 sets no
  // limit on the queue, so pool threads do not block while delivering, and the 1 is the hold that
  // env_cleanup releases.
  NAPI(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, job_finalize, nullptr, call_job,
                                       &(*holder)->tsfn));
  // A new function keeps the event loop alive by default. It starts released so that merely
  // loading the addon does not hold the process open; submit() takes the reference back while
  // there is work.
  NAPI(napi_unref_threadsafe_function(env, (*holder)->tsfn));
  // Must be set before an exported function can run, because submit() finds the state through it.
  NAPI(napi_set_instance_data(env, holder, instance_finalize, nullptr));
  NAPI(napi_add_env_cleanup_hook(env, env_cleanup, holder));

  struct Entry {
    const char* name;
    napi_callback fn;
  };
  static const Entry entries[] = {
      {"load", Load},
      {"loaded", Loaded},
      {"poolSize", PoolSize},
      {"parseJson", ParseJson},
      {"nextRequestId", NextRequestId},
      {"bridgeBuildEofErrorEnvelope", BuildEofErrorEnvelope},
      {"bridgeErrorCode", ErrorCode},
      {"bridgeErrorMessage", ErrorMessage},
      {"bridgeExtractHandshake", ExtractHandshake},
      {"bridgeParseMirrorResult", ParseMirrorResult},
      {"bridgeParseResponsePacket", ParseResponsePacket},
      {"bridgePayloadMethodLabel", PayloadMethodLabel},
      {"bridgeResponseEnvelopeValid", ResponseEnvelopeValid},
      {"bridgeResponseStatus", ResponseStatus},
      {"bridgeResultObject", ResultObject},
      {"brokerOpenSession", OpenSession},
      {"brokerHandshake", BrokerHandshake},
      {"brokerIsActive", BrokerIsActive},
      {"brokerReset", Reset},
      {"brokerShutdownAll", ShutdownAll},
      {"brokerRequest", RequestLine},
      {"request", Request},
      {"brokerStderrTail", StderrTail},
      {"fileOpenTransaction", OpenTransaction},
      {"fileMapLocalToRemote", MapLocalToRemote},
      {"fileMapRemoteToLocal", MapRemoteToLocal},
      {"fileMapExternalRemoteToLocal", MapExternal},
      {"fileIsExternalCachePath", IsExternalCachePath},
      {"fileAtomicWrite", AtomicWrite},
      {"fileIsLikelyBinary", IsLikelyBinary},
      {"fileOpenGuardReason", OpenGuardReason},
      {"fileReloadRecommendation", ReloadRecommendation},
      {"fileSaveDecision", SaveDecision},
      {"eagerHydrateFindCandidates", FindCandidates},
      {"eagerHydrateApply", HydrateApply},
      {"settingsNormalizeCodeServer", NormalizeCodeServer},
      {"settingsNormalizeExtensions", NormalizeExtensions},
      {"settingsMergeExtensionCatalog", MergeExtensionCatalog},
      {"settingsNormalizePipeline", NormalizePipeline},
      {"toolParseRuffDiagnostics", ParseRuffDiagnostics},
      {"orchBumpConnectGeneration", BumpGeneration},
      {"orchIsConnectTokenStale", TokenIsStale},
      {"orchSetConnectInflight", SetInflight},
      {"orchClearConnectInflightIf", ClearInflightIf},
      {"orchInflightHost", InflightHost},
      {"orchEnterInteractiveLane", EnterLane},
      {"orchExitInteractiveLane", ExitLane},
      {"orchLaneIsPaused", LaneIsPaused},
      {"queuePressureLabel", PressureLabel},
      {"queueTailLabelsJson", TailLabels},
      {"workspaceNormalizeRemoteRoot", NormalizeRemoteRoot},
      {"workspaceCacheKey", CacheKey},
      {"interpreterDeriveVenvName", DeriveVenvName},
      {"localWatcherStart", WatcherStart},
      {"localWatcherDrain", WatcherDrain},
      {"localWatcherStop", WatcherStop},
      {"watch", WatcherPoll},
      {"unwatch", WatcherUnpoll},
      {"rawResultObject", RawResultObject},
      {"rawNormalizeRoot", RawNormalizeRoot},
  };
  for (const Entry& e : entries) {
    napi_value fn = nullptr;
    NAPI(napi_create_function(env, e.name, NAPI_AUTO_LENGTH, e.fn, nullptr, &fn));
    NAPI(napi_set_named_property(env, exports, e.name, fn));
  }
  return exports;
}

}  // namespace

NAPI_MODULE(trovanel, Init)
