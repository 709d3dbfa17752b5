// Lists and bytes: the tail of a label list, the pressure label, the binary
// test. Each is checked against a plain reading of its contract.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "text/utf8.h"
#include "trovanel/trovanel.h"

namespace trovanel::fuzz {
namespace {

constexpr char kSeparator = '\x1F';

// An empty text means no items, but a separator always has an item on each side, even an empty
// one: "a" followed by a separator gives "a" and "".
std::vector<std::string> items_of(std::string_view labels) {
  std::vector<std::string> items;
  if (labels.empty()) return items;
  size_t from = 0;
  for (;;) {
    size_t cut = labels.find(kSeparator, from);
    items.emplace_back(labels.substr(from, cut == std::string_view::npos ? cut : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return items;
}

// Expects the last count items in their original order. items_of builds the reference, so empty
// items count like the others.
void tail_labels(const std::string& labels, uint64_t count) {
  auto r = call_text("queue_tail_labels_json", [&](char* out, size_t cap) {
    return trovanel_queue_tail_labels_json(labels.c_str(), count, out, cap);
  });
  if (!text::is_valid_utf8(labels)) {
    expect(r.code == -2, "queue_tail_labels_json: labels that are not UTF-8 are not refused");
    return;
  }
  auto v = expect_canonical_json("queue_tail_labels_json", r.text);
  auto items = items_of(labels);
  // The comparison is made in 64 bits before narrowing, so UINT64_MAX means every item even where
  // size_t is smaller.
  const size_t keep = count < items.size() ? static_cast<size_t>(count) : items.size();
  json::Array want;
  // With three items and keep 2 this takes indexes 1 and 2; with keep 0 the loop does not run and
  // an empty array is expected.
  for (size_t i = items.size() - keep; i < items.size(); ++i) want.emplace_back(items[i]);
  expect(same_value(v, json::Value(std::move(want))), "queue_tail_labels_json: other items", r.text);
}

// The pressure label has its own buffer rule: it writes when out_cap exceeds
// the label's length, else returns length + 1, and never -4.
void pressure_label(int ratio_mode, uint64_t depth, uint64_t dropped, uint64_t capacity) {
  // With a NULL buffer the label's length plus one comes back, whatever the capacity says.
  const int32_t needed = trovanel_queue_pressure_label(ratio_mode, depth, dropped, capacity, nullptr, 64);
  static constexpr std::string_view kLabels[] = {"dropped", "at_cap", "high", "elevated", "normal"};
  bool known = false;
  // The sizes are 8, 7, 5, 9 and 7. Two labels share 7, so the size alone does not identify the
  // label and the text is compared further down.
  for (auto l : kLabels) known = known || static_cast<int32_t>(l.size() + 1) == needed;
  expect(known, "queue_pressure_label: a size of no label");
  // The buffer arithmetic below depends on needed being one of these small sizes.
  if (!known) return;
  // Eight filler bytes stand on each side of the 64 handed out, and the longest label needs only
  // 9.
  char buf[64 + 16];
  std::memset(buf, 0x5a, sizeof buf);
  // The capacity equals the label's length, leaving no room for the NUL, so the size must come
  // back and no byte may change.
  expect(trovanel_queue_pressure_label(ratio_mode, depth, dropped, capacity, buf + 8,
                                       static_cast<size_t>(needed) - 1) == needed,
         "queue_pressure_label: a short buffer");
  for (char c : buf) expect(c == 0x5a, "queue_pressure_label: a short buffer was written");
  expect(trovanel_queue_pressure_label(ratio_mode, depth, dropped, capacity, buf + 8,
                                       static_cast<size_t>(needed)) == 0,
         "queue_pressure_label: an exact buffer");
  std::string_view label(buf + 8, static_cast<size_t>(needed) - 1);
  bool listed = false;
  for (auto l : kLabels) listed = listed || l == label;
  expect(listed && buf[8 + needed - 1] == '\0', "queue_pressure_label: not a label", label);
  for (size_t i = 0; i < sizeof buf; ++i) {
    if (i < 8 || i >= 8 + static_cast<size_t>(needed)) {
      expect(buf[i] == 0x5a, "queue_pressure_label: a write outside the label");
    }
  }
  // Drops outrank every other label, whatever the depth, capacity and mode are.
  if (dropped != 0) expect(label == "dropped", "queue_pressure_label: drops are not reported");
}

// Bytes past the end of the input read as zero, so a short input still gives a defined word.
uint64_t word_at(const uint8_t* data, size_t size, size_t at) {
  uint64_t w = 0;
  if (at < size) std::memcpy(&w, data + at, std::min<size_t>(8, size - at));
  return w;
}

}  // namespace

void lists_one(const uint8_t* data, size_t size) {
  // The binary test sees the raw bytes, NULs included.
  expect(trovanel_file_is_likely_binary(size == 0 ? nullptr : data, size) ==
             (size != 0 && std::memchr(data, 0, size) != nullptr ? 1 : 0),
         "is_likely_binary");
  // NULL is accepted only together with size 0; with any other size the answer is -1.
  expect(trovanel_file_is_likely_binary(nullptr, size) == (size == 0 ? 0 : -1),
         "is_likely_binary: NULL data");

  auto args = split_args(data, size, 2);
  // A second piece without leading digits uses the input size as the count. The two calls after
  // this one pin the ends: all items and none.
  tail_labels(args[0], number_from(args[1], size));
  tail_labels(args[0], UINT64_MAX);
  tail_labels(args[0], 0);

  // Small numbers reach the marks; whole words reach the ends of the range.
  const uint64_t a = word_at(data, size, 0), b = word_at(data, size, 8), c = word_at(data, size, 16);
  // Depth and capacity stay within 0 to 63 so that they often lie near each other. An even b
  // becomes zero drops; otherwise "dropped" would hide the other labels almost every time.
  pressure_label(size % 2, a % 64, b % 2 == 0 ? 0 : b, c % 64);
  // The mode comes from the upper half of a, so values other than 0 and 1 are tried as well.
  pressure_label(static_cast<int>(a >> 32), a, b % 4 == 0 ? 0 : b, c);
}

}  // namespace trovanel::fuzz
