/*
 * Sends log lines to a list of outputs guarded by one mutex. Adding or removing an output rebuilds
 * any_levels_, the union of every output's level mask, so write() and enabled() can turn a level
 * away with one atomic load before taking the lock. write() builds the time and level head once
 * per line, then gives each accepting output its own line: file and stderr outputs are written
 * straight through, and memory outputs append and trim. printf() formats only after enabled() says
 * some output would take the line.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace base {

namespace {

// kLevelNames lists the bits from the lowest up, so a scan in table order meets a mask's lowest
// set bit first.
struct LevelName {
  unsigned bit;
  std::string_view name;
};

constexpr LevelName kLevelNames[] = {
    {kLogError, "ERROR"}, {kLogWarn, "WARN"}, {kLogInfo, "INFO"},  {kLogDetail, "DETAIL"},
    {kLogTrace, "TRACE"}, {kLogIo, "IO"},     {kLogDebug, "DEBUG"},
};
// Padding to this width lines up the text column: "WARN" gets two spaces, "DETAIL" none.
constexpr std::size_t kLevelWidth = 6;

enum class Kind { file, memory, stream };

// write() may take only part of the data, so the remainder is written until nothing is left; only
// EINTR is retried.
void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not take the program down
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string timestamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // strftime fills 19 characters, leaving room in the 32-byte buffer for the dot, three
  // millisecond digits and the terminator; 345678 microseconds print as ".345".
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

// A mask with several bits, such as 6 (WARN and INFO), gives the name of its lowest bit, "WARN".
std::string_view log_level_name(unsigned level) {
  for (const auto& row : kLevelNames) {
    if (level & row.bit) return row.name;
  }
  return {};
}

std::string hex_dump(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t off = 0; off < data.size(); off += 16) {
    if (off) out += '\n';
    char head[32];
    std::snprintf(head, sizeof head, "\t%04zX  ", off);
    out += head;
    // The last row may be short: with 20 bytes the second row holds 4 bytes and twelve three-space
    // gaps, so its character column starts where a full row's does.
    std::size_t n = std::min<std::size_t>(16, data.size() - off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        out += kHex[data[off + i] >> 4];
        out += kHex[data[off + i] & 0x0F];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    out += ' ';
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t c = data[off + i];
      out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
  }
  return out;
}

struct Log::Output {
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Only file outputs own their descriptor; the stderr output's descriptor is never closed here.
  ~Output() {
    if (kind == Kind::file && fd >= 0) ::close(fd);
  }

  OutputId id = 0;
  Kind kind = Kind::memory;
  Filter filter;
  int fd = -1;               // file and stream outputs
  std::string buffer;        // memory output
  std::size_t max_bytes = 0;
};

Log::Log(bool timestamps) : timestamps_(timestamps) {}

Log::~Log() = default;

Log::OutputId Log::add_file(const std::string& path, const Filter& filter, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open log file '" + path + "': " + std::strerror(errno);
    return 0;
  }
  return add_output(static_cast<int>(Kind::file), filter, fd, 0);
}

Log::OutputId Log::add_memory(const Filter& filter, std::size_t max_bytes) {
  return add_output(static_cast<int>(Kind::memory), filter, -1, max_bytes);
}

Log::OutputId Log::add_stderr(const Filter& filter) {
  return add_output(static_cast<int>(Kind::stream), filter, STDERR_FILENO, 0);
}

Log::OutputId Log::add_output(int kind, const Filter& filter, int fd, std::size_t max_bytes) {
  auto out = std::make_unique<Output>();
  out->kind = static_cast<Kind>(kind);
  out->filter = filter;
  out->fd = fd;
  out->max_bytes = max_bytes;
  std::lock_guard lock(mutex_);
  // The counter starts at 1 and is advanced under the mutex, so ids are unique and add_file can
  // use 0 to mean failure.
  out->id = next_id_++;
  outputs_.push_back(std::move(out));
  update_levels();
  return outputs_.back()->id;
}

bool Log::remove(OutputId id) {
  std::lock_guard lock(mutex_);
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
    if ((*it)->id == id) {
      outputs_.erase(it);
      update_levels();
      return true;
    }
  }
  return false;
}

std::optional<std::string> Log::take(OutputId id) {
  std::lock_guard lock(mutex_);
  for (auto& out : outputs_) {
    if (out->id == id && out->kind == Kind::memory) {
      std::string text;
      text.swap(out->buffer);
      return text;
    }
  }
  return std::nullopt;
}

void Log::update_levels() {
  unsigned any = 0;
  for (const auto& out : outputs_) any |= out->filter.levels;
  any_levels_.store(any, std::memory_order_relaxed);
}

bool Log::accepts(const Output& out, unsigned level, ObjectId object) const {
  // An output bound to an object takes only lines carrying exactly that object, so lines with no
  // object (0) are refused unless the bound object is 0.
  if ((out.filter.levels & level) == 0) return false;
  return !out.filter.object || *out.filter.object == object;
}

bool Log::enabled(unsigned level, ObjectId object) const {
  if ((any_levels_.load(std::memory_order_relaxed) & level) == 0) return false;
  // The atomic mask shows only that some output takes the level; the object filters still need
  // this locked scan.
  std::lock_guard lock(mutex_);
  for (const auto& out : outputs_) {
    if (accepts(*out, level, object)) return true;
  }
  return false;
}

void Log::write(unsigned level, ObjectId object, std::string_view text) {
  if ((any_levels_.load(std::memory_order_relaxed) & level) == 0) return;
  std::lock_guard lock(mutex_);

  std::string head;  // built once, for the first output that takes the line
  for (auto& out : outputs_) {
    if (!accepts(*out, level, object)) continue;
    if (head.empty()) {
      if (timestamps_) head = timestamp() + " ";
      std::string_view name = log_level_name(level);
      head += name;
      head.append(kLevelWidth > name.size() ? kLevelWidth - name.size() : 0, ' ');
    }
    std::string line = head;
    // The output's prefix replaces ": " only when the line carries an object and a prefix was set.
    line += (object != 0 && !out->filter.prefix.empty()) ? std::string_view(out->filter.prefix) : ": ";
    line += text;
    if (!line.ends_with('\n')) line += '\n';

    if (out->kind != Kind::memory) {
      write_fd(out->fd, line);
      continue;
    }
    out->buffer += line;
    if (out->max_bytes != 0 && out->buffer.size() > out->max_bytes) {
      // Drop whole lines from the front; a single line larger than the buffer is dropped.
      std::size_t cut = out->buffer.size() - out->max_bytes;
      // Searching from cut - 1 lets a newline at exactly that index bring the buffer to max_bytes:
      // 120 bytes with max 100 gives cut 20, and a newline at index 19 removes bytes 0 to 19,
      // leaving 100.
      std::size_t nl = out->buffer.find('\n', cut == 0 ? 0 : cut - 1);
      out->buffer.erase(0, nl == std::string::npos ? out->buffer.size() : nl + 1);
    }
  }
}

void Log::vprintf(unsigned level, ObjectId object, const char* format, va_list args) {
  if (!format || !enabled(level, object)) return;
  va_list copy;
  va_copy(copy, args);
  // vsnprintf uses up a va_list, so the length is measured with a copy and the original is kept
  // for the real pass; the extra byte holds the terminator, which resize then drops.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  write(level, object, text);
}

void Log::printf(unsigned level, ObjectId object, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(level, object, format, args);
  va_end(args);
}

}  // namespace base
