// Small text helpers used across the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// "true", "yes", "on" and "1", in any case, are true; everything else is false.
bool is_true(std::string_view text);
// Its counterpart for settings that must fail closed: "false", "no", "off" and "0", in any
// case, are false; everything else (empty and unknown words too) is not.
bool is_false(std::string_view text);

// ASCII case folding; bytes outside A-Z / a-z are kept as they are.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// The pieces of `text` between the separators, empty ones kept: "a,,b" gives "a", "" and "b";
// "" gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep);

// The text without the blanks (space, tab, CR, LF) at either end.
std::string_view trim_space(std::string_view text);

// Overwrites every byte the string holds (its whole capacity) in a way the compiler may not
// drop, then empties it.
// Used wherever card data or secrets are freed.
void secure_wipe(std::string& s);

// Overwrites the calling thread's stack below the caller, `kStackWipeBytes` deep: functions that
// have returned leave their locals there (short strings, read buffers, register contents the
// dynamic linker saved), and nothing overwrites them until the stack grows that deep again.
// Called from the top of a loop's stack once a request is over.
inline constexpr std::size_t kStackWipeBytes = 64 * 1024;
void wipe_stack();

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace base
