/*
 * Operator lines go to one process-wide log; the other hooks do nothing. Init adds a
 * standard-error output that only passes the error, warning and info bits, and deinit removes it.
 */
#include "service/core/logging.h"

#include <cstdarg>

namespace {

// Levels of the operator lines; the same bits as base::LogLevel.
static_assert(V_LOG_ERROR == base::kLogError && V_LOG_WARNING == base::kLogWarn && V_LOG_INFO == base::kLogInfo);
constexpr unsigned operator_levels = base::kLogError | base::kLogWarn | base::kLogInfo;

// The id of that output, with 0 meaning none is added, so a second init adds nothing and deinit
// without init does nothing.
base::Log::OutputId stderr_output = 0;

}  // namespace

base::Log& v_logging_operator_log() {
  static base::Log log;
  return log;
}

void v_logging_init() {
  if (stderr_output != 0) return;
  base::Log::Filter filter;
  filter.levels = operator_levels;
  stderr_output = v_logging_operator_log().add_stderr(filter);
}

void v_logging_deinit() {
  if (stderr_output == 0) return;
  v_logging_operator_log().remove(stderr_output);
  stderr_output = 0;
}

void v_logging_log(int, const void*, int, int, const char*, ...) {}
void v_logging_io_trace(base::TraceKind, std::span<const std::uint8_t>) {}
void v_logging_log_kvs(int, const void*, int, int, const base::Dict&, std::string_view) {}

void v_logging_operator(int level, const char* format, ...) {
  // Masking drops every other bit, so a level of 8 or 16 alone leaves 0 and writes nothing.
  const unsigned bits = static_cast<unsigned>(level) & operator_levels;
  if (bits == 0 || !v_logging_operator_log().enabled(bits)) return;
  va_list args;
  va_start(args, format);
  v_logging_operator_log().vprintf(bits, 0, format, args);
  va_end(args);
}
