/*
 * Tests base::Options: options are declared with a short letter (0 for none), a long name, a help
 * text and, for text options, an optional check; parse then reads an argument list into the given
 * values, typed accessors and leftover arguments, reporting the first bad argument in an
 * Options::Error. help() renders the declarations as aligned usage lines.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::Options;
using Args = std::vector<std::string>;

// The service's options plus a long-only text option with a check.
Options service_options() {
  Options o;
  // The last option's check rejects a value without a colon, which parse reports as an invalid
  // value.
  o.add_integer('p', "port", "Port override")
      .add_string('c', "config", "Configuration file")
      .add_boolean('s', "silent-startup", "Don't show gui message")
      .add_boolean('h', "help", "Display this help and exit")
      .add_string(0, "username", "Trevala username including sub user",
                [](std::string_view v) { return v.find(':') != std::string_view::npos; });
  return o;
}

std::string given(const Options& o) {
  std::string out;
  // values() holds only options actually given, one entry each; a repeated option keeps its last
  // value, as the "-c a.ini --config=b.ini" case expects.
  for (const auto& e : o.values()) out += e.key + "=" + e.value + ";";
  return out;
}

TEST(Options, AcceptedForms) {
  // A value may be attached, may follow as the next argument even when it starts with a dash, or
  // may follow a bundle of short flags whose last letter takes it; "--" alone ends option parsing.
  const struct {
    Args args;
    const char* given;
  } cases[] = {
      {{}, ""},
      {{"--port=8123"}, "port=8123;"},
      {{"--port", "8123"}, "port=8123;"},
      {{"-p", "8123"}, "port=8123;"},
      {{"-p8123"}, "port=8123;"},
      {{"-p", "-5"}, "port=-5;"},
      {{"-s"}, "silent-startup=true;"},
      {{"--silent-startup"}, "silent-startup=true;"},
      {{"-sh"}, "silent-startup=true;help=true;"},
      {{"-sc", "x.ini"}, "silent-startup=true;config=x.ini;"},
      {{"-c", "a.ini", "--config=b.ini"}, "config=b.ini;"},
      {{"--config="}, "config=;"},
      {{"--username", "alice:bob"}, "username=alice:bob;"},
      {{"-c", "--port"}, "config=--port;"},
      {{"--"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o = service_options();
    Options::Error err;
    ASSERT_TRUE(o.parse(c.args, &err)) << err.text;
    EXPECT_EQ(given(o), c.given);
  }
}

TEST(Options, Errors) {
  const struct {
    Args args;
    const char* argument;
    // argument names the offending argument as typed, so for "-p 12x" it is "-p", while the text
    // names the value and the long option.
    const char* text;
  } cases[] = {
      {{"--bogus"}, "--bogus", "unknown option --bogus"},
      {{"--bogus=1"}, "--bogus=1", "unknown option --bogus"},
      {{"-x"}, "-x", "unknown option -x"},
      {{"-sx"}, "-sx", "unknown option -x"},
      {{"--port"}, "--port", "option --port needs a value"},
      {{"-s", "-p"}, "-p", "option -p needs a value"},
      {{"--port=abc"}, "--port=abc", "option --port takes a whole number, not 'abc'"},
      {{"-p", "12x"}, "-p", "option --port takes a whole number, not '12x'"},
      {{"--port="}, "--port=", "option --port takes a whole number, not ''"},
      {{"-p", "99999999999999999999"}, "-p", "option --port takes a whole number, not '99999999999999999999'"},
      {{"--silent-startup=yes"}, "--silent-startup=yes", "option --silent-startup takes no value"},
      {{"--username", "alice"}, "--username", "invalid value 'alice' for option --username"},
      {{"-s", "stray"}, "stray", "unexpected argument 'stray'"},
      {{"--", "-p"}, "-p", "unexpected argument '-p'"},
      {{"-"}, "-", "unexpected argument '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o = service_options();
    Options::Error err;
    EXPECT_FALSE(o.parse(c.args, &err));
    EXPECT_EQ(err.argument, c.argument);
    EXPECT_EQ(err.text, c.text);
  }
}

TEST(Options, TypedValuesAndArguments) {
  Options o = service_options();
  o.allow_arguments();
  const char* argv[] = {"/usr/bin/Vantrel", "-p", "8123", "first", "-s", "--", "-c"};
  // The count form skips argv[0]; with arguments allowed, "first" is kept and everything after
  // "--" is positional, "-c" included.
  ASSERT_TRUE(o.parse(7, argv));
  EXPECT_EQ(o.integer("port"), 8123);
  EXPECT_TRUE(o.flag("silent-startup"));
  EXPECT_FALSE(o.flag("help"));
  EXPECT_FALSE(o.given("config"));
  EXPECT_EQ(o.value("config"), "");
  // integer gives an empty result for an option that was not given.
  EXPECT_FALSE(o.integer("config"));
  EXPECT_EQ(o.arguments(), (Args{"first", "-c"}));

  // A second parse starts afresh.
  ASSERT_TRUE(o.parse(Args{"-c", "x"}));
  EXPECT_FALSE(o.given("port"));
  EXPECT_TRUE(o.arguments().empty());
}

TEST(Options, GeneratedHelp) {
  EXPECT_EQ(service_options().help(),
            "  -p, --port <number>    Port override\n"
            "  -c, --config <text>    Configuration file\n"
            "  -s, --silent-startup   Don't show gui message\n"
            "  -h, --help             Display this help and exit\n"
            "      --username <text>  Trevala username including sub user\n");
}

}  // namespace
