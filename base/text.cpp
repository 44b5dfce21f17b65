#include "base/text.h"

#include <algorithm>
#include <cstring>

namespace base {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool is_true(std::string_view text) {
  return iequals(text, "true") || iequals(text, "yes") || iequals(text, "on") || text == "1";
}

bool is_false(std::string_view text) {
  return iequals(text, "false") || iequals(text, "no") || iequals(text, "off") || text == "0";
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

void secure_wipe(std::string& s) {
  // The whole block, not only the current size: a string that was shrunk (erase, resize, a
  // shorter assign) still holds the old characters past its end.
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Not inlined, so that its array lies below the caller's frame; explicit_bzero is not dropped
// even though the array is never read.
[[gnu::noinline]] void wipe_stack() {
  unsigned char below[kStackWipeBytes];
  explicit_bzero(below, sizeof below);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace base
