// A temporary HOME and XDG_CONFIG_HOME for each test (the tester's folder lives under the
// latter) and the UTC time zone, with small helpers for the files of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TesterHome : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tester-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // A path inside the temporary home.
  std::string at(const std::string& relative) const { return (home_ / relative).string(); }
  QString qat(const std::string& relative) const { return QString::fromStdString(at(relative)); }
  // The tester's folder and its profiles folder.
  std::string testerDir() const { return at("cfg/Quorvane/VantrelTester"); }
  std::string profilesDir() const { return testerDir() + "/profiles"; }

public:
  // Writes the bytes, making the folders on the way.
  static void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
  }

protected:
  std::filesystem::path home_;
};
