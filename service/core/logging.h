// The service's logging hooks. Every log line of the service core and flows is passed here and
// goes nowhere: the service writes no log of its own (the device library keeps its own log).
// The hooks exist so that the call sites stay in place and one place decides where lines go.
//
// One exception, v_logging_operator: payments the service could not bring to an end by itself
// (a late answer it no longer waits for, an approval it could not take back, a payment whose
// outcome it cannot know) and how late answers to them ended, the wait for take-backs at
// shutdown, and the device servers' warnings (a terminal's connection replaced while alive,
// dial-ins cut off or refused; device_server.cpp). Someone must act on those (void a payment by
// hand, look at who reaches the dial-in ports), so they are written to standard error, where a
// service manager keeps a program's output, with time and level.
// Nothing else is, so a service that has nothing to report stays silent.
//
// Levels: 1 error, 2 warning, 4 info, 8 state trace, 16 data. Log-id types name what `object`
// is: 0 "NONE", 1 "SYS", 2 "CONN", 3 "K_CONN", 4 "TRAN" (v_logging_logid_type_to_str, vocab.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/dict.h"
#include "base/io.h"
#include "base/log.h"

inline constexpr int V_LOG_ERROR = 1;
inline constexpr int V_LOG_WARNING = 2;
inline constexpr int V_LOG_INFO = 4;
inline constexpr int V_LOG_STATE = 8;
inline constexpr int V_LOG_DATA = 16;

inline constexpr int V_LOGID_NONE = 0;
inline constexpr int V_LOGID_SYS = 1;
inline constexpr int V_LOGID_CONN = 2;
inline constexpr int V_LOGID_K_CONN = 3;
inline constexpr int V_LOGID_TRAN = 4;

// Init sends the operator lines to standard error; deinit stops that. Main thread, while the
// service loop does not run.
void v_logging_init();
void v_logging_deinit();
// printf-style; the format is always a literal of ours, never a text from outside.
void v_logging_log(int level, const void* object, int reserved, int logid_type, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Traffic of a POS connection; fits an io object's trace hook.
void v_logging_io_trace(base::TraceKind kind, std::span<const std::uint8_t> bytes);
// A request or reply dictionary; `kind` names it ("request", "reply").
void v_logging_log_kvs(int level, const void* object, int reserved, int logid_type, const base::Dict& kvs,
                       std::string_view kind);

// A line an operator must act on (levels V_LOG_ERROR, V_LOG_WARNING, V_LOG_INFO), printf-style
// with a literal format of ours. It never carries card data or secrets: accounts masked. Any
// thread.
void v_logging_operator(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The log the operator lines go to; tests add an output of their own.
base::Log& v_logging_operator_log();
