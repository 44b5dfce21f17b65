/*
 * Parses command-line words against option specs built by the add_ calls. Each word is an
 * argument, "--", a long option or a group of short options. An option that takes a value gets it
 * from "=", the rest of the word or the next word; take() checks it and stores it in values_ under
 * the long name. Any failure returns false at once with an Error naming the word, and values_ and
 * arguments_ keep what was stored before it.
 */
#include "base/options.h"

#include <algorithm>
#include <charconv>

namespace base {

namespace {

// from_chars accepts a leading '-' but no '+' or spaces, and all of the text must be used: "12"
// parses, "12x" and "" do not.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

bool fail(Options::Error* error, std::string_view argument, std::string text) {
  if (error) *error = {std::string(argument), std::move(text)};
  return false;
}

// How the help text shows the value an option takes.
constexpr std::string_view kValueNames[] = {" <text>", " <number>", ""};

}  // namespace

Options& Options::add_string(char short_name, std::string_view long_name, std::string_view help, Check check) {
  specs_.push_back({Kind::string, short_name, std::string(long_name), std::string(help), std::move(check)});
  return *this;
}

Options& Options::add_integer(char short_name, std::string_view long_name, std::string_view help) {
  specs_.push_back({Kind::integer, short_name, std::string(long_name), std::string(help), {}});
  return *this;
}

Options& Options::add_boolean(char short_name, std::string_view long_name, std::string_view help) {
  specs_.push_back({Kind::boolean, short_name, std::string(long_name), std::string(help), {}});
  return *this;
}

Options& Options::allow_arguments(bool allow) {
  allow_arguments_ = allow;
  return *this;
}

const Options::Spec* Options::find_long(std::string_view name) const {
  for (const auto& s : specs_) {
    if (s.long_name == name) return &s;
  }
  return nullptr;
}

const Options::Spec* Options::find_short(char c) const {
  for (const auto& s : specs_) {
    if (s.short_name != 0 && s.short_name == c) return &s;
  }
  return nullptr;
}

bool Options::take(const Spec& spec, std::string_view word, std::string_view value, Error* error) {
  const std::string name = "--" + spec.long_name;
  // The text is stored as typed, not as the parsed number; integer() parses it again when asked.
  if (spec.kind == Kind::integer && !parse_integer(value)) {
    return fail(error, word, "option " + name + " takes a whole number, not " + quoted(value));
  }
  if (spec.check && !spec.check(value)) {
    return fail(error, word, "invalid value " + quoted(value) + " for option " + name);
  }
  values_.set(spec.long_name, value);
  return true;
}

bool Options::parse(int argc, const char* const* argv, Error* error) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args, error);
}

bool Options::parse(const std::vector<std::string>& args, Error* error) {
  // Each parse starts from empty results, so a second call does not mix in the first call's
  // values.
  values_.clear();
  arguments_.clear();
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    auto next_value = [&](std::string_view name, std::string_view* out) {
      // The next word becomes the value whatever it looks like: "--name --port" gives --name the
      // value "--port".
      if (i + 1 >= args.size()) return fail(error, word, "option " + std::string(name) + " needs a value");
      *out = args[++i];
      return true;
    };

    // A lone "-" is shorter than two characters and is kept as an argument, not an option.
    if (options_done || word.size() < 2 || word[0] != '-') {
      if (!allow_arguments_) return fail(error, word, "unexpected argument " + quoted(word));
      arguments_.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }

    if (word.starts_with("--")) {
      std::string_view body = word.substr(2);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const Spec* spec = find_long(name);
      if (!spec) return fail(error, word, "unknown option --" + std::string(name));
      if (spec->kind == Kind::boolean) {
        // A long boolean refuses "--x=value"; it stores "true", so flag() and given() give the
        // same answer.
        if (eq != std::string_view::npos) return fail(error, word, "option --" + spec->long_name + " takes no value");
        values_.set(spec->long_name, "true");
        continue;
      }
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (!next_value(word, &value)) {
        return false;
      }
      if (!take(*spec, word, value, error)) return false;
      continue;
    }

    // Short options: booleans may be grouped; the first one that takes a value takes the
    // rest of the word, or the next word.
    for (std::size_t k = 1; k < word.size(); ++k) {
      const Spec* spec = find_short(word[k]);
      if (!spec) return fail(error, word, "unknown option -" + std::string(1, word[k]));
      if (spec->kind == Kind::boolean) {
        values_.set(spec->long_name, "true");
        continue;
      }
      // In "-sp8123", with -s boolean and -p taking a value, s is set, then p takes "8123" and the
      // loop ends; "-ps" gives -p the value "s".
      std::string_view value = word.substr(k + 1);
      if (value.empty() && !next_value("-" + std::string(1, word[k]), &value)) return false;
      if (!take(*spec, word, value, error)) return false;
      break;
    }
  }
  return true;
}

std::optional<std::int64_t> Options::integer(std::string_view long_name) const {
  const std::string* v = values_.get(long_name);
  // A string option holding non-numeric text gives nothing, the same as one not given.
  return v ? parse_integer(*v) : std::nullopt;
}

std::string Options::help() const {
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const auto& s : specs_) {
    std::string l = s.short_name ? std::string("  -") + s.short_name + ", " : std::string(6, ' ');
    l += "--" + s.long_name;
    // kValueNames is indexed by Kind, so its entries must follow the enum order string, integer,
    // boolean.
    l += kValueNames[static_cast<int>(s.kind)];
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    out += left[i];
    // Every help text starts two spaces after the longest left column: "  -p, --port <number>"
    // sets the width and "      --verbose" is padded to it.
    out += std::string(width - left[i].size() + 2, ' ');
    out += specs_[i].help;
    out += '\n';
  }
  return out;
}

}  // namespace base
