/*
 * Exercises the INI model and its file wrapper. Ini reads text into sections and keys, matching
 * both without regard to case. A key is addressed as "section/key", and a key above any section by
 * its name alone. Ini writes the text back with comments and layout kept, and refuses names or
 * values the text could not hold. Ini::merge combines origin, ours and theirs: theirs gives the
 * layout and keeps its edits, and ours wins wherever we changed something. IniFile loads a path
 * and keeps both the values and the copy as read; on save it re-reads the disk, merges, writes a
 * temporary file beside the target and renames it over the target.
 */
#include "base/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/tests/temp_folder.h"

namespace {

using base::Ini;
using base::IniError;
using base::IniFile;

// Parses text and returns the Ini; a parse failure is only a non-fatal expectation with the
// message, so the caller's own checks still run.
Ini parsed(std::string_view text) {
  Ini ini;
  IniError err;
  EXPECT_TRUE(ini.parse(text, &err)) << err.message();
  return ini;
}

// One lookup case: the document, the "section/key" name asked for, and the value get should give.
struct ReadCase {
  const char* text;
  const char* name;
  const char* value;  // nullptr: the key is absent
};

// ';' or '#' starts a comment only after a blank, so "abc#1;2" stays whole. A quoted value doubles
// its inner quotes. Only the first '=' splits, so "x = y" is the value. CR before LF is dropped,
// even twice. A leading UTF-8 byte order mark is skipped. A later duplicate wins. "[a]" and "[A]"
// are one section. A '/' after the section name stays in the key ("p400/123").
TEST(Ini, ReadsValues) {
  const ReadCase cases[] = {
      {"[vantrel]\nport = 8123\n", "vantrel/port", "8123"},
      {"[Vantrel]\nPort=1", "VANTREL/PORT", "1"},
      {"; comment\n# comment\n[a]\nk = v ; note\n", "a/k", "v"},
      {"[a]\nk = v # note\n", "a/k", "v"},
      {"[a]\nk = abc#1;2\n", "a/k", "abc#1;2"},
      {"[a]\nk = ;all comment\n", "a/k", ""},
      {"[a]\nk = \"a \"\"b\"\" ; c\"\n", "a/k", "a \"b\" ; c"},
      {"[a]\nk = \" x \" # note\n", "a/k", " x "},
      {"[a]\nk = \"\"\n", "a/k", ""},
      {"[a]\nk =\n", "a/k", ""},
      {"[a]\nk = x = y\n", "a/k", "x = y"},
      {"top = 1\n[a]\nk = 2\n", "top", "1"},
      {"top = 1\n[a]\nk = 2\n", "a/k", "2"},
      {"top = 1\n[a]\nk = 2\n", "a/top", nullptr},
      {"[a]\r\nk = v\r\n", "a/k", "v"},
      {"[a]\nk = v\r\r\n", "a/k", "v"},
      {"\xEF\xBB\xBF[a]\nk = v\n", "a/k", "v"},
      {"[a]\nk = 1\nk = 2\n", "a/k", "2"},
      {"[a]\nx = 1\n[b]\ny = 2\n[A]\nz = 3\n", "a/x", "1"},
      {"[a]\nx = 1\n[b]\ny = 2\n[A]\nz = 3\n", "a/z", "3"},
      {"[idle_message]\nP400/123 = Welcome\n", "idle_message/p400/123", "Welcome"},
      {"  [ a ]  ; note\n\t k \t=\t v \t\n", "a/k", "v"},
      {"[a]\nk = v\n", "b/k", nullptr},
      {"[a]\nk = v\n", "a/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ini ini = parsed(c.text);
    // A name with an empty key part ("a/") finds nothing, while "k =" gives an empty string that
    // is present; the two are told apart by null.
    const std::string* v = ini.get(c.name);
    // nullptr in the case means get must return null, not an empty string.
    if (!c.value) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      // ASSERT stops this case before the dereference below.
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(*v, c.value) << c.name;
    }
  }
}

TEST(Ini, ParseErrorsNameTheLine) {
  const struct {
    const char* text;
    std::size_t line;
    const char* error;
  } cases[] = {
      {"[a\n", 1, "section header has no closing ']'"},
      {"[a]\nk = v\njunk\n", 3, "expected \"key = value\", a [section] header or a comment"},
      {"[]\n", 1, "empty section name"},
      {"[ ]\n", 1, "empty section name"},
      {"[a] x\n", 1, "unexpected text after section header"},
      {"\n\n= v\n", 3, "missing key name before '='"},
      {"[a]\r\nk = \"abc\r\n", 2, "missing closing quote"},
      {"[a]\nk = \"a\" b\n", 2, "unexpected text after closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ini ini;
    // Gives the Ini content beforehand, so the last check shows that a failed parse clears what
    // was held.
    ASSERT_TRUE(ini.set("x/y", "1"));
    IniError err;
    EXPECT_FALSE(ini.parse(c.text, &err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_EQ(err.text, c.error);
    EXPECT_EQ(err.message(), "line " + std::to_string(c.line) + ": " + c.error);
    EXPECT_EQ(ini.size(), 0u) << "a failed parse leaves nothing behind";
  }
}

// set quotes a value on output whenever it contains '"', ';' or '#', or begins or ends with a
// blank or tab. Inner quotes are doubled, so one quote is written as four. '=' and brackets stay
// bare, since reading splits at the first '=' only. An empty value is written as "k =" with no
// trailing blank.
TEST(Ini, ValuesRoundTripAndAreQuotedWhenNeeded) {
  const struct {
    const char* value;
    const char* written;  // the line as written
  } cases[] = {
      {"plain", "k = plain"},
      {"", "k ="},
      {"two words", "k = two words"},
      {"a=b", "k = a=b"},
      {"[x]", "k = [x]"},
      {"say \"hi\"", "k = \"say \"\"hi\"\"\""},
      {"a;b", "k = \"a;b\""},
      {"a # b", "k = \"a # b\""},
      {"#1", "k = \"#1\""},
      {" lead", "k = \" lead\""},
      {"trail ", "k = \"trail \""},
      {"\ttab", "k = \"\ttab\""},
      {"\"", "k = \"\"\"\""},
      {"\"\"", "k = \"\"\"\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Ini ini;
    std::string err;
    ASSERT_TRUE(ini.set("a/k", c.value, &err)) << err;
    // A new section is written as its header followed by its keys, with LF line endings.
    std::string text = ini.to_text();
    EXPECT_EQ(text, std::string("[a]\n") + c.written + "\n");
    Ini back = parsed(text);
    ASSERT_NE(back.get("a/k"), nullptr);
    EXPECT_EQ(*back.get("a/k"), c.value);
  }
}

// The name splits at the first '/': "a/k=1" is key "k=1" and "a]/k" is section "a]". A section
// name may hold '=', a key may not. Values are refused for CR, LF and NUL.
TEST(Ini, RefusesNamesAndValuesTheFileCannotHold) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"a/k\r", "v", "INI key may not contain CR, LF, '=', '[' or ']'"},
      {"a/k\nx", "v", "INI key may not contain CR, LF, '=', '[' or ']'"},
      {"a/k=1", "v", "INI key may not contain CR, LF, '=', '[' or ']'"},
      {"a/[k", "v", "INI key may not contain CR, LF, '=', '[' or ']'"},
      {"a/k]", "v", "INI key may not contain CR, LF, '=', '[' or ']'"},
      {"a/", "v", "INI key is empty"},
      {"a/;k", "v", "INI key may not begin with ';' or '#'"},
      {"a/#k", "v", "INI key may not begin with ';' or '#'"},
      {"a/ k", "v", "INI key may not begin or end with a blank"},
      {"a/k ", "v", "INI key may not begin or end with a blank"},
      {"a]/k", "v", "INI section name may not contain CR, LF, '[' or ']'"},
      {"a\n/k", "v", "INI section name may not contain CR, LF, '[' or ']'"},
      {" a/k", "v", "INI section name may not begin or end with a blank"},
      {"a/k", "line1\nline2", "INI value may not contain CR or LF"},
      {"a/k", "line1\r", "INI value may not contain CR or LF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ini ini = parsed("[a]\nk = old\n");
    std::string err;
    EXPECT_FALSE(ini.set(c.name, c.value, &err));
    EXPECT_EQ(err, c.error);
    // A refused set leaves the text byte for byte as parsed.
    EXPECT_EQ(ini.to_text(), "[a]\nk = old\n") << "a refused set changes nothing";
  }
  Ini ini;
  std::string err;
  // The explicit length 3 carries the NUL inside into set; a plain C string would end at it.
  EXPECT_FALSE(ini.set("a/k", std::string_view("x\0y", 3), &err));
  EXPECT_EQ(err, "INI value may not contain a NUL byte");
}

// sections() lists each section once, in the spelling first read, in order of appearance; sections
// created by set come after. entries() takes any case and gives the keys of every same-named
// section in file order, then the keys added by set. size counts distinct keys: top, host, port,
// ssl_cadir, persist_conn, vantrel's port and ipserver make 7.
TEST(Ini, EnumeratesInFileOrder) {
  Ini ini = parsed(
      "top = 0\n"
      "[trevala]\nhost = h\nport = 1\n"
      "[vantrel]\nport = 8123\n"
      "[Trevala]\nssl_cadir = c\n");
  ASSERT_TRUE(ini.set("device_server/ipserver", "RBA:9000"));
  ASSERT_TRUE(ini.set("trevala/persist_conn", "true"));
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"", "trevala", "vantrel", "device_server"}));
  std::vector<std::string> keys;
  for (const auto& e : ini.entries("TREVALA")) keys.push_back(e.key + "=" + e.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"host=h", "port=1", "ssl_cadir=c", "persist_conn=true"}));
  EXPECT_EQ(ini.size(), 7u);
  // An empty Ini has no sections, not even the unnamed "".
  EXPECT_TRUE(Ini().sections().empty());
}

// A changed line is rewritten as "key = value" in the key's spelling from the file, so
// "SharedSecret" stays "sharedsecret". A new key goes after the section's last key line, ahead of
// the blank line. A new section is appended after a blank line, spelled as given to set. Lines end
// with the file's CRLF. An unchanged value leaves its line exactly as read.
TEST(Ini, WriteBackKeepsCommentsAndLayout) {
  Ini ini = parsed(
      "; Vantrel settings\r\n"
      "[vantrel]\r\n"
      "port   =   8123   ; the POS port\r\n"
      "; secret below\r\n"
      "sharedsecret=abc\r\n"
      "\r\n"
      "[trevala]\r\n"
      "host = example\r\n");
  ASSERT_TRUE(ini.set("VANTREL/SharedSecret", "new secret"));
  ASSERT_TRUE(ini.set("vantrel/localonly", "false"));
  ASSERT_TRUE(ini.set("trevala/port", "443"));
  ASSERT_TRUE(ini.set("idle_message/P400-1", "Hello"));
  ASSERT_TRUE(ini.set("vantrel/port", "8123")) << "same value: the line stays as read";
  EXPECT_EQ(ini.to_text(),
            "; Vantrel settings\r\n"
            "[vantrel]\r\n"
            "port   =   8123   ; the POS port\r\n"
            "; secret below\r\n"
            "sharedsecret = new secret\r\n"
            "localonly = false\r\n"
            "\r\n"
            "[trevala]\r\n"
            "host = example\r\n"
            "port = 443\r\n"
            "\r\n"
            "[idle_message]\r\n"
            "P400-1 = Hello\r\n");
}

TEST(Ini, RemoveAndDuplicates) {
  Ini ini = parsed("[a]\nk = 1\nk = 2\nx = 3\n");
  // The duplicate "k" counts once: k and x make 2.
  EXPECT_EQ(ini.size(), 2u);
  // set rewrites only the later "k" line, the one that won the read.
  ASSERT_TRUE(ini.set("a/k", "9"));
  // The earlier duplicate stays in the file but the later line, which we rewrote, still wins.
  Ini back = parsed(ini.to_text());
  EXPECT_EQ(*back.get("a/k"), "9");
  // remove matches without regard to case and deletes every line of the key; a second remove finds
  // nothing and returns false.
  EXPECT_TRUE(ini.remove("A/K"));
  EXPECT_FALSE(ini.remove("a/k"));
  EXPECT_EQ(ini.get("a/k"), nullptr);
  EXPECT_EQ(ini.to_text(), "[a]\nx = 3\n") << "the earlier line goes too, or the key would come back";
}

// --- Three-way merge ------------------------------------------------------------------------

TEST(IniMerge, OursWinsTheirsKeptRemovalsApplied) {
  // The merged text follows theirs, keeping the comment and the "[Vantrel]" spelling. Our edits
  // win even where they also changed the key (host). Our removal and our new section are applied,
  // the section after a blank line. Their additions stay, and so do their removals of keys we left
  // alone (trevala/port, sharedsecret).
  const char* origin_text =
      "[vantrel]\nport = 8123\nsharedsecret = s\nidle_message = Hi\n"
      "[trevala]\nhost = a\nport = 1\n";
  Ini origin = parsed(origin_text);
  // A copy of origin, so that only the four calls below differ from it.
  Ini ours = origin;
  ASSERT_TRUE(ours.set("trevala/host", "ours-host"));  // changed by us (and by them)
  ASSERT_TRUE(ours.remove("vantrel/idle_message"));    // removed by us
  ASSERT_TRUE(ours.set("termload/SN1", "L1"));         // added by us
  ASSERT_TRUE(ours.set("vantrel/port", "8124"));       // changed by us only

  Ini theirs = parsed(
      "; edited by hand\n"
      "[Vantrel]\nport = 8123\nidle_message = Hi\nlnvdebug = /tmp/l\n"  // added by them
      "[trevala]\nhost = theirs-host\n"                                  // port removed by them
      "persist_conn = true\n");                                          // added by them

  Ini merged = Ini::merge(origin, ours, theirs);
  EXPECT_EQ(merged.to_text(),
            "; edited by hand\n"
            "[Vantrel]\nport = 8124\nlnvdebug = /tmp/l\n"
            "[trevala]\nhost = ours-host\npersist_conn = true\n"
            "\n[termload]\nSN1 = L1\n");
  EXPECT_EQ(merged.get("vantrel/sharedsecret"), nullptr) << "they removed it and we did not touch it";
}

// With ours equal to origin, merge gives theirs' text exactly, its inline comment included.
TEST(IniMerge, NothingChangedGivesTheirs) {
  Ini origin = parsed("[a]\nk = 1\n");
  Ini theirs = parsed("[a]\nk = 2 ; changed\nnew = x\n");
  Ini merged = Ini::merge(origin, origin, theirs);
  EXPECT_EQ(merged.to_text(), theirs.to_text());
}

// --- The file -----------------------------------------------------------------------------------

class IniFileTest : public ::testing::Test {
protected:
  // Declared before path, so the folder exists when path is built from it.
  base::testing::TempFolder dir;
  std::string path = dir.file("vantrel.ini");
};

// save reads the disk again and merges it, with the copy as read as origin and our values as ours.
// Afterwards values() holds the merged result and as_read() equals it, so the next save starts
// from the file as written.
TEST_F(IniFileTest, HandAddedKeySurvivesAndOurChangeWins) {
  dir.write("vantrel.ini", "[vantrel]\nport = 8123\n[trevala]\nhost = old\n");
  IniFile file;
  IniError err;
  ASSERT_TRUE(file.load(path, &err)) << err.message();
  ASSERT_TRUE(file.values().set("trevala/host", "new"));

  // Someone edits the file while we run.
  dir.write("vantrel.ini", "[vantrel]\nport = 8123\nhand_added = yes\n[trevala]\nhost = theirs\n");
  ASSERT_TRUE(file.save(&err)) << err.message();
  EXPECT_EQ(dir.read("vantrel.ini"), "[vantrel]\nport = 8123\nhand_added = yes\n[trevala]\nhost = new\n");
  EXPECT_EQ(file.values().get_or("vantrel/hand_added"), "yes");
  EXPECT_TRUE(file.as_read().same_values(file.values()));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"vantrel.ini"})) << "no temporary file left";
}

// The set_before_publish hook gets the temporary path after the new text is written and before the
// rename; returning false abandons the save.
TEST_F(IniFileTest, OnlyTheRenamePublishesTheNewFile) {
  const std::string old_text = "[vantrel]\nport = 8123\n";
  dir.write("vantrel.ini", old_text);
  IniFile file;
  ASSERT_TRUE(file.load(path));
  ASSERT_TRUE(file.values().set("vantrel/sharedsecret", "s;1"));

  std::string seen_target, seen_temp;
  file.set_before_publish([&](const std::string& temp) {
    seen_target = dir.read("vantrel.ini");
    seen_temp = dir.read(base::base_name(temp));
    EXPECT_EQ(base::dir_name(temp), dir.path()) << "the temporary file sits beside the target";
    return false;  // fail between write and rename
  });
  IniError err;
  EXPECT_FALSE(file.save(&err));
  EXPECT_NE(err.text.find("abandoned"), std::string::npos) << err.text;
  EXPECT_EQ(seen_target, old_text) << "the old file is whole until the rename";
  // The value holds ';', so it is written quoted.
  EXPECT_EQ(seen_temp, "[vantrel]\nport = 8123\nsharedsecret = \"s;1\"\n") << "the new text is complete first";
  EXPECT_EQ(dir.read("vantrel.ini"), old_text);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"vantrel.ini"})) << "the temporary file is removed";

  // Our change is still held and goes out with the next save.
  file.set_before_publish({});
  ASSERT_TRUE(file.save(&err)) << err.message();
  EXPECT_EQ(dir.read("vantrel.ini"), "[vantrel]\nport = 8123\nsharedsecret = \"s;1\"\n");
}

// Saving writes through a symlink to its target, keeps the target's mode 0640, and leaves the link
// a link, which lstat checks.
TEST_F(IniFileTest, KeepsTheFileModeAndFollowsALink) {
  dir.write("real.ini", "[a]\nk = 1\n");
  ASSERT_EQ(::chmod(dir.file("real.ini").c_str(), 0640), 0);
  // A relative link target is resolved against the link's own folder.
  ASSERT_EQ(::symlink("real.ini", path.c_str()), 0);
  IniFile file;
  ASSERT_TRUE(file.load(path));
  ASSERT_TRUE(file.values().set("a/k", "2"));
  ASSERT_TRUE(file.save());
  EXPECT_EQ(dir.mode(dir.file("real.ini")), 0640);
  EXPECT_EQ(dir.read("real.ini"), "[a]\nk = 2\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
}

// The disk text is parsed before any merge. A parse error fails the save, names the line, and
// leaves the half-edited file as it is.
TEST_F(IniFileTest, BrokenFileOnDiskIsNotOverwritten) {
  dir.write("vantrel.ini", "[a]\nk = 1\n");
  IniFile file;
  ASSERT_TRUE(file.load(path));
  ASSERT_TRUE(file.values().set("a/k", "2"));
  dir.write("vantrel.ini", "[a]\nk = \"half-edited\n");
  IniError err;
  EXPECT_FALSE(file.save(&err));
  EXPECT_NE(err.text.find("line 2: missing closing quote"), std::string::npos) << err.text;
  EXPECT_EQ(dir.read("vantrel.ini"), "[a]\nk = \"half-edited\n");
}

// With the file gone, save writes every held value, the untouched j included, and creates the file
// with mode 0600.
TEST_F(IniFileTest, VanishedFileIsWrittenAnew) {
  dir.write("vantrel.ini", "[a]\nk = 1\nj = 2\n");
  IniFile file;
  ASSERT_TRUE(file.load(path));
  ASSERT_TRUE(file.values().set("a/k", "3"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(file.save());
  EXPECT_EQ(dir.read("vantrel.ini"), "[a]\nk = 3\nj = 2\n");
  EXPECT_EQ(dir.mode(path), 0600);
}

// A missing file gives the system's error text and loaded() stays false, so save refuses. A parse
// error on load reads like one from Ini::parse.
TEST_F(IniFileTest, LoadFailures) {
  IniFile file;
  IniError err;
  EXPECT_FALSE(file.load(dir.file("missing.ini"), &err));
  EXPECT_NE(err.text.find("No such file"), std::string::npos) << err.text;
  EXPECT_FALSE(file.loaded());
  EXPECT_FALSE(file.save(&err));
  EXPECT_EQ(err.text, "no INI file loaded");

  dir.write("bad.ini", "[a]\nnonsense\n");
  EXPECT_FALSE(file.load(dir.file("bad.ini"), &err));
  EXPECT_EQ(err.message(), "line 2: expected \"key = value\", a [section] header or a comment");
}

}  // namespace
