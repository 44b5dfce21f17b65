#include "service/core/logging.h"

void v_logging_init() {}
void v_logging_deinit() {}
void v_logging_log(int, const void*, int, int, const char*, ...) {}
void v_logging_io_trace(base::TraceKind, std::span<const std::uint8_t>) {}
void v_logging_log_kvs(int, const void*, int, int, const base::Dict&, std::string_view) {}
