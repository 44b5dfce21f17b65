// Log object: lines tagged with a level bit and an optional source object, sent to any
// number of outputs (a file, a memory buffer, stderr).
//
// Each output has its own filter: a mask of accepted levels and, optionally, the one object
// whose lines it takes (an opaque id such as a device handle), and a prefix put on lines
// that carry an object (" [Dev 0x1A2B]: "). An output bound to an object never sees another
// object's lines. All calls are thread-safe; one mutex guards the outputs, so the lines of
// concurrent writers never interleave inside an output.
//
// Line format: "<time> <LEVEL> <prefix or ': '><text>\n", time as "2024-05-01 13:45:12.345"
// local time (left out when timestamps are off), the level name padded to six characters.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Level bits; an output's mask is any combination.
enum LogLevel : unsigned {
  kLogError = 1,
  kLogWarn = 2,
  kLogInfo = 4,
  kLogDetail = 8,
  kLogTrace = 16,
  kLogIo = 32,
  kLogDebug = 64,
};
inline constexpr unsigned kLogAllLevels = 127;

// "ERROR", "WARN", "INFO", "DETAIL", "TRACE", "IO", "DEBUG"; for a mask, the name of its
// lowest bit; "" when no level bit is set.
std::string_view log_level_name(unsigned level);

// Traffic dump: 16 bytes a line, each line "\t0000  02 41 42 03 ...  .AB.", lines joined by
// "\n" with no final line end; "" for no bytes.
std::string hex_dump(std::span<const std::uint8_t> data);

class Log {
public:
  using OutputId = std::uint64_t;  // 0 is never an output
  using ObjectId = std::uint64_t;  // 0: the line has no object

  struct Filter {
    unsigned levels = kLogAllLevels;
    std::optional<ObjectId> object;  // only this object's lines; all lines when unset
    std::string prefix;              // put before the text of lines that carry an object
  };

  explicit Log(bool timestamps = true);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Appends to the file (created with mode 0600). 0 when it cannot be opened, with the
  // reason in `error`.
  OutputId add_file(const std::string& path, const Filter& filter, std::string* error = nullptr);
  // Collects lines in memory. With max_bytes > 0 the oldest lines are dropped to stay
  // within it.
  OutputId add_memory(const Filter& filter, std::size_t max_bytes = 0);
  OutputId add_stderr(const Filter& filter);
  // Removes (and closes) the output; false when there is no such output.
  bool remove(OutputId id);
  // The text a memory output has collected, which it then forgets: a second take returns
  // "". Nothing when `id` is not a memory output.
  std::optional<std::string> take(OutputId id);

  // Whether any output would take a line of this level and object. Cheap when no output
  // takes the level, so callers can skip formatting.
  bool enabled(unsigned level, ObjectId object = 0) const;

  void write(unsigned level, ObjectId object, std::string_view text);
  void printf(unsigned level, ObjectId object, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void vprintf(unsigned level, ObjectId object, const char* format, va_list args);

private:
  struct Output;
  OutputId add_output(int kind, const Filter& filter, int fd, std::size_t max_bytes);
  bool accepts(const Output& out, unsigned level, ObjectId object) const;
  void update_levels();

  const bool timestamps_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Output>> outputs_;
  OutputId next_id_ = 1;
  std::atomic<unsigned> any_levels_{0};  // union of every output's levels
};

}  // namespace base
