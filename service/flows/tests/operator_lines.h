// The lines the service writes to its operator's log, as a test reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/core/logging.h"

namespace flow_test {

// The lines written to the operator's log while it lives, each without its time stamp
// ("ERROR : ...").
class OperatorLines {
public:
  OperatorLines() : id_(v_logging_operator_log().add_memory(base::Log::Filter{})) {}
  ~OperatorLines() { v_logging_operator_log().remove(id_); }
  OperatorLines(const OperatorLines&) = delete;
  OperatorLines& operator=(const OperatorLines&) = delete;

  // The lines since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    const std::string text = v_logging_operator_log().take(id_).value_or("");
    constexpr std::size_t stamp = std::string_view("2024-05-01 13:45:12.345 ").size();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at + stamp, end - at - stamp));
      at = end + 1;
    }
    return lines;
  }

private:
  base::Log::OutputId id_;
};

}  // namespace flow_test
