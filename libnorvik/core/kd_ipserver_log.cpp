// The IP server's lines for the operator. Whoever floods the listeners must not bury the line that
// matters, so a kind of line a peer can repeat is written once a minute at most, and the next one
// written tells how many were held back.
#include "libnorvik/core/kd_ipserver.h"

#include "libnorvik/core/kd_ipserver_state.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kd::ipserver {

namespace {

std::atomic<KD_ipserver_log_fn> g_log{nullptr};

void write_line(std::uint32_t level, const char* line) {
  if (KD_ipserver_log_fn fn = g_log.load()) {
    fn(level, line);
  } else if (level <= KD_LOG_WARN) {
    std::fprintf(stderr, "libnorvik: %s\n", line);
  }
}

}  // namespace

void server_log(std::uint32_t level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  write_line(level, line);
}

// Writes the line unless `throttle` wrote one less than a minute ago; a line written after some
// were held back ends with their count. A line held back costs no formatting.
void throttled_log(base::LineThrottle& throttle, std::uint64_t now_ms, std::uint32_t level, const char* format,
                   ...) {
  const std::optional<std::size_t> held_back = throttle.due(now_ms);
  if (!held_back) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
  if (*held_back > 0) {
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " (%zu more such lines held back)",
                  *held_back);
  }
  write_line(level, line);
}

// Lock held.
base::LineThrottle& lines_of(KD_ipserver_t& server, KD_ipserver_line_t kind) {
  return server.lines[static_cast<std::size_t>(kind)];
}

}  // namespace kd::ipserver

void KD_ipserver_set_log(KD_ipserver_log_fn fn) { kd::ipserver::g_log = fn; }
