// Compile-time checks for the wire-text tables kept beside their enums. A
// table indexed by an enum needs one row per enumerator, in the enum's
// order; `last` is the enum's last enumerator, so the check is only as good
// as that argument: keep it the last one.
#pragma once

#include <cstddef>

namespace trovanel::text {

// A table of texts alone, row i for enumerator i.
template <class E, class Row, size_t N>
constexpr bool one_row_per_enumerator(const Row (&)[N], E last) {
  return N == static_cast<size_t>(last) + 1;
}

// A table of rows that name their enumerator: also, row i names i.
template <class E, class Row, size_t N>
constexpr bool rows_follow_enum(const Row (&rows)[N], E Row::*key, E last) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].*key) != i) return false;
  }
  return one_row_per_enumerator(rows, last);
}

}  // namespace trovanel::text
