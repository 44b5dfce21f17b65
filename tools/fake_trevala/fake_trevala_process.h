// Runs tools/fake_trevala/fake_trevala.py as a child process for tests: starts it on a free
// loopback port with its own temporary folder (request log, rules file), and stops it when
// the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dict.h"

namespace fake_trevala {

// One request line of the server's log.
struct LoggedRequest {
  int conn = 0;
  std::string id;
  std::string rule;    // the rule's name, or "default:<fixture>"
  std::string answer;  // "kv", "raw", "wire", "none" or "drop"
  std::string code;    // the answer's "code", when it has one
  base::Dict request{true};  // keys in alphabetical order; secrets show as "********"
};

class FakeTrevala {
public:
  // `extra_args` go to the script after the options this class sets (--log, --rules).
  explicit FakeTrevala(std::vector<std::string> extra_args = {});
  FakeTrevala(const FakeTrevala&) = delete;
  FakeTrevala& operator=(const FakeTrevala&) = delete;
  ~FakeTrevala();

  // True once the server printed its port; otherwise error() says what went wrong.
  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // The server's own temporary folder.
  const std::string& dir() const { return dir_; }

  // Replaces the rules (JSON text, see the script); the server reads them on its next request.
  void set_rules(std::string_view json);
  // Request entries of the log, in arrival order (connection events left out).
  std::vector<LoggedRequest> requests() const;
  // Every line of the log as written.
  std::vector<std::string> log_lines() const;

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::string error_;
};

}  // namespace fake_trevala
