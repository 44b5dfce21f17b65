// A HOME and XDG_CONFIG_HOME of the fuzz run's own, removed when the run ends. In memory where
// there is such a file system: every save syncs its file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/testing/fuzz_check.h"

class FuzzHome {
public:
  // The folder, made on first use.
  static const std::string& path() {
    static const FuzzHome home;
    return home.path_;
  }

private:
  FuzzHome() {
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    path_ = ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) / "tester-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(path_.data()) != nullptr);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ + "/cfg").c_str(), 1);
  }
  ~FuzzHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path_;
};
