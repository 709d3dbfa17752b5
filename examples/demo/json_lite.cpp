/*
 * A recursive-descent parser turns text into a tree of Json values, and small helpers read that
 * tree or quote text for output. parse_json gives the text to one Reader, whose value calls itself
 * for nested members and items. The steps share the cursor i, which only moves forward. A failure
 * returns false through every level, so a half-built tree is never handed out.
 */
#include "json_lite.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace demo {
namespace {

struct Reader {
  std::string_view s;
  size_t i = 0;
  int depth = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Matches right at the cursor without skipping blanks, so value calls space first. A mismatch
  // leaves i alone, which lets the caller try the next literal.
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
            uint32_t low;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: out += e;
      }
    }
    return false;
  }
  bool value(Json& v) {
    // Limits nesting to 128 levels, so deep input fails instead of exhausting the stack. Failure
    // returns may skip the decrement because the whole parse ends with them.
    if (++depth > 128) return false;
    space();
    if (i >= s.size()) return false;
    bool ok = true;
    char c = s[i];
    if (c == '{') {
      ++i;
      v.type = Json::Type::kObject;
      if (!eat('}')) {
        do {
          std::string key;
          Json member;
          if (!string(key) || !eat(':') || !value(member)) return false;
          // A repeated key keeps its last value.
          v.members.insert_or_assign(std::move(key), std::move(member));
        } while (eat(','));
        ok = eat('}');
      }
    } else if (c == '[') {
      ++i;
      v.type = Json::Type::kArray;
      if (!eat(']')) {
        do {
          v.items.emplace_back();
          if (!value(v.items.back())) return false;
        } while (eat(','));
        ok = eat(']');
      }
    } else if (c == '"') {
      v.type = Json::Type::kString;
      ok = string(v.text);
    } else if (word("true")) {
      v.type = Json::Type::kBool;
      v.boolean = true;
    } else if (word("false")) {
      v.type = Json::Type::kBool;
    } else if (word("null")) {
      v.type = Json::Type::kNull;
    } else {
      std::string num;
      while (i < s.size() && std::string_view("+-0123456789.eE").find(s[i]) != std::string_view::npos)
        num += s[i++];
      char* end = nullptr;
      v.type = Json::Type::kNumber;
      v.number = std::strtod(num.c_str(), &end);
      // The whole run must convert: "1-2" stops strtod at the minus and fails. An unexpected
      // character gathers nothing, and the empty check rejects it.
      ok = !num.empty() && end == num.c_str() + num.size();
      v.text = std::move(num);
    }
    --depth;
    return ok;
  }
};

}  // namespace

const Json& Json::operator[](std::string_view key) const {
  // One shared null, never freed, so the returned reference stays valid. It has no members, so
  // chained lookups through a missing key also end in null.
  static const Json* const kNull = new Json;
  auto it = members.find(key);
  return it != members.end() ? it->second : *kNull;
}

int64_t Json::as_int(int64_t fallback) const {
  if (type != Type::kNumber) return fallback;
  char* end = nullptr;
  errno = 0;
  // Plain digits convert exactly here. Text such as 1e3 stops at the e, so the double supplies
  // 1000 instead.
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0 && end == text.c_str() + text.size()) return n;
  return static_cast<int64_t>(number);
}

std::optional<Json> parse_json(std::string_view text) {
  Reader r{text};
  Json v;
  if (!r.value(v)) return std::nullopt;
  r.space();
  // Blanks may follow the value; anything else makes the text invalid.
  if (r.i != text.size()) return std::nullopt;
  return v;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative, miss the control-character test and
  // pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace demo
