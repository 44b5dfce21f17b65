// Command-line options: long and short names, string, integer and boolean kinds, a help text
// per option and the generated help listing.
//
// Accepted forms: "--port=8123", "--port 8123", "-p 8123", "-p8123", "-s" for a boolean,
// grouped short booleans ("-sh"), and "--" to end the options. An option given twice keeps
// the later value. Parsing stops at the first error, which names the argument that failed;
// callers print their usage text and exit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dict.h"

namespace base {

class Options {
public:
  enum class Kind { string, integer, boolean };
  // Extra check of a text value (the tester's user name must hold ':'); false refuses it.
  using Check = std::function<bool(std::string_view value)>;

  struct Error {
    std::string argument;  // the command-line word that failed
    std::string text;      // why, for the user
  };

  // short_name 0 means the option has a long name only. Options are listed in the help text
  // in the order they are added.
  Options& add_string(char short_name, std::string_view long_name, std::string_view help, Check check = {});
  Options& add_integer(char short_name, std::string_view long_name, std::string_view help);
  Options& add_boolean(char short_name, std::string_view long_name, std::string_view help);
  // Words that are not options are refused unless allowed; then they are kept in order.
  Options& allow_arguments(bool allow = true);

  // argv[0] is the program and is skipped.
  bool parse(int argc, const char* const* argv, Error* error = nullptr);
  // The words after the program name.
  bool parse(const std::vector<std::string>& args, Error* error = nullptr);

  bool given(std::string_view long_name) const { return values_.contains(long_name); }
  // The text as typed; "" when the option was not given.
  std::string_view value(std::string_view long_name) const { return values_.get_or(long_name); }
  std::optional<std::int64_t> integer(std::string_view long_name) const;
  bool flag(std::string_view long_name) const { return given(long_name); }
  // Every option given, long name -> value as typed ("true" for a boolean), in the order
  // they were first given.
  const Dict& values() const { return values_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // One line per option: "  -p, --port <number>  Port override".
  std::string help() const;

private:
  struct Spec {
    Kind kind;
    char short_name;
    std::string long_name;
    std::string help;
    Check check;
  };
  const Spec* find_long(std::string_view name) const;
  const Spec* find_short(char c) const;
  bool take(const Spec& spec, std::string_view word, std::string_view value, Error* error);

  std::vector<Spec> specs_;
  bool allow_arguments_ = false;
  Dict values_;
  std::vector<std::string> arguments_;
};

}  // namespace base
