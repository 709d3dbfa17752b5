// The RapidJSON reader behind rapidjson_accepts.
#include "oracle.h"

#include <rapidjson/reader.h>

namespace trovanel::json_differential {
namespace {

// Stops the read at the 128th open array or object: RapidJSON itself has no
// depth limit.
struct DepthLimit : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthLimit> {
  static constexpr int kMaxDepth = 127;
  int depth = 0;
  bool Default() { return true; }
  bool StartObject() { return ++depth <= kMaxDepth; }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool StartArray() { return ++depth <= kMaxDepth; }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

}  // namespace

bool rapidjson_accepts(const std::string& text) {
  rapidjson::Reader reader;
  rapidjson::StringStream in(text.c_str());
  DepthLimit limit;
  auto r = reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(
      in, limit);
  return !r.IsError();
}

}  // namespace trovanel::json_differential
