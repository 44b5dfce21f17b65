/*
 * Routes a device's log lines into a single library-wide log. Each device owns a KD_log_t record
 * that holds the log weakly, the device id, and the ids of up to three outputs (file, buffer,
 * console), where zero means none. Every write first asks KD_log_access::sink, which returns
 * nothing unless the record has an output, the log is still alive and the log takes the level, so
 * nothing is formatted for an idle device. KD_init_logging has to run before devices are made,
 * because KD_log_create gives nullptr while the global log is missing. The enable calls replace an
 * output of their kind, the cancel calls remove it, and destroying a record removes all of its
 * outputs.
 */
#include "libnorvik/core/kd_log.h"
#include "libnorvik/core/kd_log_redact.h"

#include "base/log.h"
#include "libtagwise/tlv.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

// The library log. Devices hold it weakly; it is made and freed by the library's start and stop.
std::shared_ptr<base::Log> g_log;

// The object id of a device's lines: its handle.
std::uint64_t device_id(const void* device) { return reinterpret_cast<std::uintptr_t>(device); }

// " [Dev 0x<handle in upper-case hex, no padding>]: "
std::string device_prefix(std::uint64_t device) {
  char buf[48];
  // 48 bytes hold the longest prefix: 8 fixed characters, 16 hex digits, "]: " and the terminator.
  std::snprintf(buf, sizeof buf, " [Dev 0x%" PRIX64 "]: ", device);
  return buf;
}

}  // namespace

struct KD_log_access {
  enum Output { kFile, kBuffer, kConsole };

  // The library log and the record when the device has a live record with an output that takes
  // `level`: the check every line makes before it formats anything.
  static std::shared_ptr<base::Log> sink(const KD_log_dev_t* dev, std::uint32_t level) {
    // dev->log is null for a device made before KD_init_logging.
    if (dev == nullptr || !dev->log) return nullptr;
    const KD_log_t& rec = *dev->log;
    // An output id of zero means that output is off; with all three off nothing is written.
    if (rec.outputs_[kFile] == 0 && rec.outputs_[kBuffer] == 0 && rec.outputs_[kConsole] == 0) return nullptr;
    auto log = rec.log_.lock();
    // The log's own check, by level and object id, runs before the caller formats anything.
    if (!log || !log->enabled(level, rec.device_)) return nullptr;
    return log;
  }

  static std::uint64_t device(const KD_log_dev_t* dev) { return dev->log->device_; }

  // The record's live log, for changes to its outputs.
  static std::shared_ptr<base::Log> log_of(KD_log_dev_t* dev) {
    if (dev == nullptr || !dev->log) return nullptr;
    return dev->log->log_.lock();
  }

  static void remove(KD_log_t& rec, Output output) {
    std::uint64_t& id = rec.outputs_[output];
    if (id == 0) return;
    // If the log is already gone, only the recorded id is cleared.
    if (auto log = rec.log_.lock()) log->remove(id);
    id = 0;
  }

  static void remove(KD_log_dev_t* dev, Output output) {
    if (dev != nullptr && dev->log) remove(*dev->log, output);
  }

  static void remove_all(KD_log_t& rec) {
    for (Output output : {kFile, kBuffer, kConsole}) remove(rec, output);
  }

  // Replaces the output of one kind by what `add` makes on the log with the device's filter.
  template <class Add>
  static bool enable(KD_log_dev_t* dev, Output output, std::uint32_t levels, Add add) {
    auto log = log_of(dev);
    if (!log) return false;
    KD_log_t& rec = *dev->log;
    // The old output goes first, so levels 0 works as a disable and returns false.
    remove(rec, output);
    if (levels == 0) return false;
    base::Log::Filter filter;
    filter.levels = levels;
    filter.object = rec.device_;
    filter.prefix = device_prefix(rec.device_);
    rec.outputs_[output] = add(*log, filter);
    // A zero id from `add` means the output was not made; the record stays off and false is
    // returned.
    return rec.outputs_[output] != 0;
  }

  static std::optional<std::string> take_buffer(KD_log_dev_t* dev) {
    auto log = log_of(dev);
    if (!log || dev->log->outputs_[kBuffer] == 0) return std::nullopt;
    KD_log_t& rec = *dev->log;
    auto text = log->take(rec.outputs_[kBuffer]);
    // Reading the buffer also ends the buffer output; a caller that wants more must enable it
    // again.
    remove(rec, kBuffer);
    return text;
  }
};

using A = KD_log_access;

KD_log_t::~KD_log_t() { A::remove_all(*this); }

KD_log_dev_t::KD_log_dev_t() : log(KD_log_create(this)) {}

KD_log_dev_t::~KD_log_dev_t() = default;

void KD_init_logging() {
  // Repeated calls keep the existing log.
  if (!g_log) g_log = std::make_shared<base::Log>();
}

void KD_deinit_logging() { g_log.reset(); }

std::unique_ptr<KD_log_t> KD_log_create(const void* device) {
  if (!g_log) return nullptr;
  // The device handle is the object id that tags and filters its lines.
  return std::make_unique<KD_log_t>(g_log, device_id(device));
}

void KD_dev_log_ap(const KD_log_dev_t* dev, std::uint32_t level, const char* format, va_list args) {
  if (format == nullptr) return;
  // A null format is dropped; sink runs before any formatting.
  if (auto log = A::sink(dev, level)) log->vprintf(level, A::device(dev), format, args);
}

void KD_dev_log(const KD_log_dev_t* dev, std::uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KD_dev_log_ap(dev, level, format, args);
  va_end(args);
}

void KD_dev_log_hexdump(const KD_log_dev_t* dev, std::uint32_t level, const void* data, std::size_t length) {
  auto log = A::sink(dev, level);
  if (!log) return;
  std::string text;
  if (data == nullptr) {
    // Null data still produces a line, a placeholder in place of the dump.
    text = "\t<No Data>";
  } else {
    text = base::hex_dump({static_cast<const std::uint8_t*>(data), length});
  }
  text += '\n';
  log->write(level, A::device(dev), text);
}

void KD_dev_log_tlv(const KD_log_dev_t* dev, std::uint32_t level, const base::Dict& tlv) {
  if (auto log = A::sink(dev, level)) log->write(level, A::device(dev), K_tlv_dump_tags(tlv));
}

void KD_dev_log_tlv_str(const KD_log_dev_t* dev, std::uint32_t level, std::string_view tlv) {
  auto log = A::sink(dev, level);
  if (!log) return;
  std::string error;
  const auto parsed = K_tlv_parse_tlv(tlv, error);
  // If parsing fails, an empty Dict is dumped so a line is still written.
  log->write(level, A::device(dev), K_tlv_dump_tags(parsed ? *parsed : base::Dict(true)));
}

void KD_dev_log_op_start_ap(const KD_log_dev_t* dev, std::size_t depth, const char* name, const char* format,
                            va_list args) {
  // The start line shows depth + 1, so depth 0 logs "OP START (1)".
  if (name != nullptr) KD_dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", depth + 1, name);
  if (format != nullptr && *format != '\0') KD_dev_log_ap(dev, KD_LOG_DETAIL, format, args);
}

void KD_dev_log_op_start(const KD_log_dev_t* dev, std::size_t depth, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KD_dev_log_op_start_ap(dev, depth, name, format, args);
  va_end(args);
}

KD_result_t KD_dev_log_op_start_result(const KD_log_dev_t* dev, std::size_t depth, KD_result_t result, bool started) {
  // For depth 2, `started` false shows 3 and `started` true shows 2.
  const std::size_t shown = started ? depth : depth + 1;
  const std::string_view text = KD_result_to_str(result);
  KD_dev_log(dev, KD_LOG_INFO, "OP START RESULT (%zu): %.*s", shown, static_cast<int>(text.size()), text.data());
  return result;
}

void KD_dev_log_io_trace(const KD_log_dev_t* dev, int kind, std::span<const std::uint8_t> bytes) {
  enum { kRead = 1, kWrite = 2, kNote = 3 };
  // Notes are never traced, and any kind other than read or write is labelled "UNKNOWN".
  if (kind == kNote) return;
  const char* what = kind == kRead ? "READ:" : kind == kWrite ? "WRITE:" : "UNKNOWN";
  // The level check comes before the redaction, so idle devices skip copying the frame.
  if (!A::sink(dev, KD_LOG_IO)) return;
  KD_dev_log(dev, KD_LOG_IO, "%s", what);
  // Frames carry card data in the clear; the trace shows them masked.
  const std::vector<std::uint8_t> shown = KD_log_redact_card_data(bytes);
  // An empty frame passes "" instead of nullptr, so it dumps zero bytes and skips the "<No Data>"
  // placeholder.
  KD_dev_log_hexdump(dev, KD_LOG_IO, shown.empty() ? "" : static_cast<const void*>(shown.data()), shown.size());
}

void KD_dev_log_state(const KD_log_dev_t* dev, std::string_view description, bool waits) {
  // The format is chosen at run time, and both variants take the same arguments.
  KD_dev_log(dev, KD_LOG_TRACE, waits ? "State: %.*s: WAIT" : "State: %.*s", static_cast<int>(description.size()),
             description.data());
}

bool KD_dev_logging_enable_file(KD_log_dev_t* dev, const std::string& path, std::uint32_t levels) {
  return A::enable(dev, A::kFile, levels,
                   [&](base::Log& log, const base::Log::Filter& f) { return log.add_file(path, f); });
}

bool KD_dev_logging_enable_buffer(KD_log_dev_t* dev, std::uint32_t levels, std::size_t max_bytes) {
  return A::enable(dev, A::kBuffer, levels,
                   [&](base::Log& log, const base::Log::Filter& f) { return log.add_memory(f, max_bytes); });
}

bool KD_dev_logging_enable_console(KD_log_dev_t* dev, std::uint32_t levels) {
  return A::enable(dev, A::kConsole, levels,
                   [](base::Log& log, const base::Log::Filter& f) { return log.add_stderr(f); });
}

std::optional<std::string> KD_dev_logging_get_buffer(KD_log_dev_t* dev) { return A::take_buffer(dev); }

void KD_dev_logging_cancel_file(KD_log_dev_t* dev) {
  A::remove(dev, A::kFile);
}

void KD_dev_logging_cancel_buffer(KD_log_dev_t* dev) {
  A::remove(dev, A::kBuffer);
}

void KD_dev_logging_cancel_console(KD_log_dev_t* dev) {
  A::remove(dev, A::kConsole);
}

void KD_dev_logging_cancel(KD_log_dev_t* dev) {
  if (dev == nullptr) return;
  // Without the global log, KD_log_create returns nullptr and the device is left with no record.
  dev->log = KD_log_create(dev);  // the old record removes its outputs as it goes
}
