/*
 * Tests the path and file helpers: lexical normalisation with home expansion, joining and
 * splitting, the user and system configuration folders derived from HOME and XDG_CONFIG_HOME,
 * existence and permission checks, folder creation with a mode, size-limited reads, atomic
 * replacement through a temporary file and removal of stale temporaries. Environment variables are
 * set through ScopedEnv and files live in a TempFolder.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/tests/temp_folder.h"

namespace {

using base::testing::ScopedEnv;
using base::testing::TempFolder;

TEST(Paths, NormalizeAndJoin) {
  ScopedEnv home("HOME", "/home/pos");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Relative inputs are made absolute against the working directory, so their expected values are
  // built from it.
  const std::string here = cwd;
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"/", "/"},
      {"~", "/home/pos"},
      {"~/", "/home/pos"},
      {"~/Vantrel/../x.ini", "/home/pos/x.ini"},
      {"rel/x", here + "/rel/x"},
      {".", here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // ".." at the root stays at the root, and "~" alone or with a trailing slash becomes HOME
    // without a trailing slash.
    auto out = base::normalize_path(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
  }
  EXPECT_FALSE(base::normalize_path(""));
  // A ~user form for an unknown user fails, a tilde that is not at the start is left untouched,
  // and ~root is looked up and expected at /root.
  EXPECT_FALSE(base::expand_home("~no-such-user-here/x"));
  EXPECT_EQ(base::expand_home("a/~"), "a/~");
  EXPECT_EQ(base::expand_home("~root/x"), "/root/x");

  EXPECT_EQ(base::join_path("/a", "b"), "/a/b");
  EXPECT_EQ(base::join_path("/a/", "b"), "/a/b");
  // An absolute second part replaces the first; an empty part on either side yields the other
  // unchanged.
  EXPECT_EQ(base::join_path("/a", "/b"), "/b");
  EXPECT_EQ(base::join_path("", "b"), "b");
  EXPECT_EQ(base::join_path("/a", ""), "/a");
  EXPECT_EQ(base::dir_name("/a/b"), "/a");
  EXPECT_EQ(base::dir_name("/b"), "/");
  EXPECT_EQ(base::dir_name("b"), ".");
  EXPECT_EQ(base::base_name("/a/b.ini"), "b.ini");
}

TEST(Paths, UserFolders) {
  {
    ScopedEnv home("HOME", "/home/pos");
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // With XDG_CONFIG_HOME unset the user folder is HOME/.config, and the program's folders hang
    // below it.
    EXPECT_EQ(base::user_config_dir(), "/home/pos/.config");
    EXPECT_EQ(base::vantrel_dir(), "/home/pos/.config/Vantrel");
    EXPECT_EQ(base::default_ini_path(), "/home/pos/.config/Vantrel/vantrel.ini");
    EXPECT_EQ(base::crash_dir(), "/home/pos/.config/Vantrel/ct");
  }
  {
    ScopedEnv home("HOME", "/home/pos");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/conf/");
    // A trailing slash in XDG_CONFIG_HOME does not produce a double slash.
    EXPECT_EQ(base::vantrel_dir(), "/conf/Vantrel");
  }
  {
    ScopedEnv home("HOME", "/home/pos");
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // must be ignored
    EXPECT_EQ(base::user_config_dir(), "/home/pos/.config");
  }
  {
    ScopedEnv home("HOME", "");  // falls back to the password database
    EXPECT_TRUE(base::home_dir());
  }
  EXPECT_EQ(base::system_vantrel_dir(), "/etc/Vantrel");
  auto exe = base::program_path();
  ASSERT_TRUE(exe);
  // program_path resolves the running test binary, so the expected name is the executable's own.
  EXPECT_EQ(base::base_name(*exe), "base_formats_test");
  EXPECT_EQ(base::program_dir(), base::dir_name(*exe));
}

TEST(Paths, Checks) {
  TempFolder dir;
  dir.write("f", "x");
  EXPECT_TRUE(base::path_exists(dir.file("f")));
  EXPECT_TRUE(base::is_regular_file(dir.file("f")));
  EXPECT_FALSE(base::is_dir(dir.file("f")));
  EXPECT_TRUE(base::is_dir(dir.path()));
  EXPECT_FALSE(base::path_exists(dir.file("missing")));
  EXPECT_TRUE(base::is_readable(dir.file("f")));
  EXPECT_TRUE(base::is_writable(dir.file("f")));
  if (::geteuid() != 0) {  // root reads and writes whatever the mode says
    // Write-only, then read-only: each mode removes exactly the access checked next.
    ASSERT_EQ(::chmod(dir.file("f").c_str(), 0200), 0);
    EXPECT_FALSE(base::is_readable(dir.file("f")));
    ASSERT_EQ(::chmod(dir.file("f").c_str(), 0400), 0);
    EXPECT_FALSE(base::is_writable(dir.file("f")));
  }
}

TEST(Paths, MakeDirsWithMode) {
  TempFolder dir;
  // A known umask keeps the expected modes fixed; the requested mode applies to every folder
  // created, the intermediate "a" included.
  const mode_t old_umask = ::umask(022);
  std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(base::make_dirs(deep, 0700));
  EXPECT_TRUE(base::is_dir(deep));
  EXPECT_EQ(dir.mode(deep), 0700);
  EXPECT_EQ(dir.mode(dir.file("a")), 0700);
  EXPECT_TRUE(base::make_dirs(deep, 0755)) << "an existing folder is fine";
  EXPECT_EQ(dir.mode(deep), 0700) << "and is left as it is";
  EXPECT_TRUE(base::make_dirs(dir.file("d/"), 0750));
  EXPECT_EQ(dir.mode(dir.file("d")), 0750);
  ::umask(old_umask);

  dir.write("file", "x");
  // A regular file in the way makes creation fail with a non-empty text.
  base::FsStatus st = base::make_dirs(dir.file("file/sub"), 0700);
  EXPECT_FALSE(st);
  EXPECT_FALSE(st.text.empty());
}

TEST(Paths, ReadFileWithLimit) {
  TempFolder dir;
  dir.write("plan.csv", std::string(100, 'x'));
  std::string out;
  EXPECT_TRUE(base::read_file(dir.file("plan.csv"), out, 100));
  EXPECT_EQ(out.size(), 100u);
  // The limit is inclusive: 100 bytes pass a limit of 100, while 99 gives too_large and leaves out
  // empty.
  base::FsStatus st = base::read_file(dir.file("plan.csv"), out, 99);
  EXPECT_EQ(st.code, base::FsCode::too_large);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(base::read_file(dir.file("missing"), out).code, base::FsCode::not_found);
  // A folder cannot be read as a file and reports failed, not not_found.
  EXPECT_EQ(base::read_file(dir.path(), out).code, base::FsCode::failed);
  EXPECT_TRUE(base::read_file(dir.file("plan.csv"), out));
  EXPECT_EQ(out.size(), 100u);
}

TEST(Paths, AtomicWrite) {
  TempFolder dir;
  const std::string key = dir.file("server.key");
  ASSERT_TRUE(base::write_file_atomic(key, "secret"));
  EXPECT_EQ(dir.read("server.key"), "secret");
  // A newly created target gets mode 0600.
  EXPECT_EQ(dir.mode(key), 0600);

  // An existing file keeps its mode unless told otherwise.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_TRUE(base::write_file_atomic(key, "two"));
  EXPECT_EQ(dir.mode(key), 0644);
  base::AtomicWriteOptions forced;
  forced.keep_mode = false;
  forced.mode = 0600;
  ASSERT_TRUE(base::write_file_atomic(key, "three", forced));
  EXPECT_EQ(dir.mode(key), 0600);
  EXPECT_EQ(dir.read("server.key"), "three");

  // A veto before the rename leaves the old file and no temporary file. Until then the
  // temporary file is 0600, whatever the mode of the file it replaces.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  base::AtomicWriteOptions veto;
  std::string temp_seen;
  veto.before_publish = [&](const std::string& temp) {
    temp_seen = temp;
    // The hook receives the temporary file's path after its content is written; returning false
    // aborts the replace.
    EXPECT_EQ(dir.mode(temp), 0600);
    EXPECT_EQ(dir.read(base::base_name(temp)), "four");
    return false;
  };
  EXPECT_FALSE(base::write_file_atomic(key, "four", veto));
  EXPECT_EQ(dir.read("server.key"), "three");
  EXPECT_FALSE(temp_seen.empty());
  EXPECT_FALSE(base::path_exists(temp_seen));
  // After the veto only the target is left in the folder, so the temporary file was removed.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"server.key"}));

  EXPECT_FALSE(base::write_file_atomic(dir.file("no/such/folder/f"), "x"));
  EXPECT_FALSE(base::write_file_atomic(dir.path(), "x")) << "a folder is not replaced";
  EXPECT_TRUE(base::is_dir(dir.path()));
}

TEST(Paths, StaleTemporaryFilesOfAnAtomicWriteAreRemoved) {
  TempFolder dir;
  dir.write("vantrel.ini", "[a]\n");
  for (const char* name : {".vantrel.ini.Ab12Cd", ".vantrel.ini.zzzzzz", ".vantrel.ini.short", ".vantrel.ini.AB12CD7",
                           "vantrel.ini.Ab12Cd", ".other.ini.Ab12Cd", ".vantrel.ini.Ab-2Cd"}) {
    dir.write(name, "secret");
  }
  ASSERT_EQ(::mkdir(dir.file(".vantrel.ini.folder").c_str(), 0700), 0);
  // Only regular files named with a dot, the target's name, a dot and exactly six letters or
  // digits count as stale: the short, seven-character and hyphenated suffixes, the folder, the
  // undotted name and the other base name all stay.
  EXPECT_EQ(base::remove_stale_temp_files(dir.file("vantrel.ini")), 2u);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{".other.ini.Ab12Cd", ".vantrel.ini.AB12CD7", ".vantrel.ini.Ab-2Cd",
                                                   ".vantrel.ini.folder", ".vantrel.ini.short", "vantrel.ini",
                                                   "vantrel.ini.Ab12Cd"}));
  // A missing folder gives a count of 0 rather than a failure.
  EXPECT_EQ(base::remove_stale_temp_files(dir.file("missing/vantrel.ini")), 0u);
}

}  // namespace
