// Lines that can come in floods (a refused connection, a peer closed for a limit): one is
// written once per interval at most, and the next one written tells how many were held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace base {

class LineThrottle {
public:
  static constexpr std::uint64_t kMinuteMs = 60000;

  explicit LineThrottle(std::uint64_t interval_ms = kMinuteMs) : interval_ms_(interval_ms) {}

  // Whether a line may be written at `now_ms`: then how many were held back since the last one
  // written (0 for none). Otherwise the line is counted as held back, and nothing is returned.
  std::optional<std::size_t> due(std::uint64_t now_ms) {
    if (written_ && now_ms - last_ms_ < interval_ms_) {
      ++held_back_;
      return std::nullopt;
    }
    const std::size_t held_back = held_back_;
    written_ = true;
    last_ms_ = now_ms;
    held_back_ = 0;
    return held_back;
  }

private:
  std::uint64_t interval_ms_;
  bool written_ = false;
  std::uint64_t last_ms_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace base
