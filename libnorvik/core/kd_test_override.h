// Replacements that tests put in place of rows of a built-in table (drivers, flows), by row
// number. A row without a replacement serves the table's own entry.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

template <class T, std::size_t N>
class KD_test_override_t {
 public:
  // The replacement of row `i`, or `own` when it has none.
  T pick(std::size_t i, T own) const { return i < N && rows_[i] ? *rows_[i] : own; }
  // Replaces row `i` by `value` (std::nullopt: the table's own again); false for a row out of range.
  bool set(std::size_t i, std::optional<T> value) {
    if (i >= N) return false;
    rows_[i] = value;
    return true;
  }
  void reset() { rows_.fill(std::nullopt); }

 private:
  std::array<std::optional<T>, N> rows_{};
};
