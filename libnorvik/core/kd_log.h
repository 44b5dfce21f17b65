// Device logging. libnorvik writes its diagnostics through one library-wide log object; each
// device can have up to three outputs of its own on it (a file, a memory buffer the caller takes,
// the console). An output takes only its own device's lines, filtered by level (KD_loglevel_t
// bits), and puts " [Dev 0x<handle>]: " before them. A device with no output costs nothing: every
// log call returns before any formatting.
//
// A device is anything that derives from KD_log_dev_t: the device record does, so its handle is
// passed to these functions as it is. Logging is off until KD_init_logging.
#pragma once

#include "base/dict.h"
#include "libnorvik/core/kd_types.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

class KD_log_t;
struct KD_log_dev_t;

// ---- The library log ----

// Creates the library log object when it does not exist yet.
void KD_init_logging();
// Frees it with every output on it; device records made before keep no hold on it.
void KD_deinit_logging();

// A device's log record without outputs, for the device at `device`; nullptr while the library
// log does not exist.
std::unique_ptr<KD_log_t> KD_log_create(const void* device);

// ---- Lines ----

// A line at `level` for the device's outputs. Nothing without the library log, a device, a
// format or an output of the device that takes the level.
void KD_dev_log(const KD_log_dev_t* dev, std::uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void KD_dev_log_ap(const KD_log_dev_t* dev, std::uint32_t level, const char* format, va_list args);

// The bytes as a tab-indented hex dump ending in a newline, one line; "\t<No Data>" for no data
// (nullptr); an empty line for 0 bytes.
void KD_dev_log_hexdump(const KD_log_dev_t* dev, std::uint32_t level, const void* data, std::size_t length);

// A TLV dictionary's dump (K_tlv_dump_tags), one line.
void KD_dev_log_tlv(const KD_log_dev_t* dev, std::uint32_t level, const base::Dict& tlv);
// Hex TLV text, parsed and dumped; text that does not parse dumps as an empty dictionary.
void KD_dev_log_tlv_str(const KD_log_dev_t* dev, std::uint32_t level, std::string_view tlv);

// Operation lines of the engine. `depth` is the device's callback stack depth at the call.
// "OP START (<depth + 1>): <name>" at INFO when `name` is given, then the detail line at DETAIL
// when the format is not empty.
void KD_dev_log_op_start(const KD_log_dev_t* dev, std::size_t depth, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void KD_dev_log_op_start_ap(const KD_log_dev_t* dev, std::size_t depth, const char* name, const char* format,
                            va_list args);
// "OP START RESULT (<depth>): <result>" at INFO (depth + 1 when the operation did not start, its
// callback never having been pushed); answers `result`.
KD_result_t KD_dev_log_op_start_result(const KD_log_dev_t* dev, std::size_t depth, KD_result_t result, bool started);

// Io traffic: kind 1 read ("READ:"), 2 write ("WRITE:"), 3 a note (not logged), anything else
// "UNKNOWN", each with the hex dump of the bytes, at IO.
void KD_dev_log_io_trace(const KD_log_dev_t* dev, int kind, std::span<const std::uint8_t> bytes);
// Flow trace: "State: <description>" at TRACE when a state is entered, with ": WAIT" appended
// when it waits.
void KD_dev_log_state(const KD_log_dev_t* dev, std::string_view description, bool waits);

// ---- Outputs ----
// Each enable first removes the device's output of that kind, then adds the new one taking the
// levels of `levels`. false (and no output) without the library log, a device, a record or a
// level, or when the output cannot be made.

// Appends to the file at `path`.
bool KD_dev_logging_enable_file(KD_log_dev_t* dev, const std::string& path, std::uint32_t levels);
// Collects lines in memory, dropping the oldest beyond `max_bytes` (0: no bound).
bool KD_dev_logging_enable_buffer(KD_log_dev_t* dev, std::uint32_t levels, std::size_t max_bytes);
// Writes to stderr.
bool KD_dev_logging_enable_console(KD_log_dev_t* dev, std::uint32_t levels);

// Takes the text the memory buffer collected and removes the buffer output, so a second call
// answers nothing.
std::optional<std::string> KD_dev_logging_get_buffer(KD_log_dev_t* dev);

// Each removes that output when the device has one.
void KD_dev_logging_cancel_file(KD_log_dev_t* dev);
void KD_dev_logging_cancel_buffer(KD_log_dev_t* dev);
void KD_dev_logging_cancel_console(KD_log_dev_t* dev);
// Removes every output of the device and gives it a new empty record.
void KD_dev_logging_cancel(KD_log_dev_t* dev);

// ---- Records ----

namespace base {
class Log;
}

// A device's log record: its outputs on the library log. Removing the record removes them.
class KD_log_t {
public:
  KD_log_t(std::weak_ptr<base::Log> log, std::uint64_t device) : log_(std::move(log)), device_(device) {}
  KD_log_t(const KD_log_t&) = delete;
  KD_log_t& operator=(const KD_log_t&) = delete;
  ~KD_log_t();

private:
  friend struct KD_log_access;  // how the functions below reach the outputs

  // The log the outputs were made on: after KD_deinit_logging (and a new KD_init_logging) the
  // record's output ids name nothing, so they must not touch the new log's outputs.
  std::weak_ptr<base::Log> log_;
  std::uint64_t device_;  // object id of the device's lines
  std::uint64_t outputs_[3] = {};  // file, memory buffer, console; 0: none
};

// What logging needs of a device: its log record. The record is made when the device is (none
// while the library log does not exist, which turns the device's logging off), and its outputs
// go with it. The record's identity is this object's address, so it neither copies nor moves.
struct KD_log_dev_t {
  KD_log_dev_t();
  KD_log_dev_t(const KD_log_dev_t&) = delete;
  KD_log_dev_t& operator=(const KD_log_dev_t&) = delete;
  ~KD_log_dev_t();

  std::unique_ptr<KD_log_t> log;
};
