#include "service/core/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "base/paths.h"
#include "service/core/version.h"

namespace {

constexpr int kMaxFrames = 100;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// "<dir>/<program>_<os>-<arch>-<version>.<build>_": the handler appends the seconds and ".ct".
// A fixed buffer, so that the handler reads it without touching the heap.
char report_prefix[PATH_MAX];
std::atomic<std::size_t> report_prefix_len{0};  // 0: no report can be written
static_assert(std::atomic<std::size_t>::is_always_lock_free);

std::string report_prefix_text(std::string_view crash_dir, std::string_view program_name) {
  std::string out(crash_dir);
  out += '/';
  out += program_name;
  out += '_';
  out += v_platform_os;
  out += '-';
  out += v_platform_arch;
  out += '-';
  out += std::to_string(v_version_major) + '.' + std::to_string(v_version_minor) + '.' +
         std::to_string(v_version_patch) + '.' + std::to_string(v_version_build);
  out += '_';
  return out;
}

// Appends the decimal digits of `value` at `out`; returns the number of characters written.
std::size_t append_decimal(char* out, std::int64_t value) {
  char digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  // Work on the negative side so that the smallest value does not overflow.
  std::int64_t v = negative ? value : -value;
  do {
    digits[n++] = static_cast<char>('0' - (v % 10));
    v /= 10;
  } while (v != 0);
  std::size_t w = 0;
  if (negative) out[w++] = '-';
  while (n > 0) out[w++] = digits[--n];
  return w;
}

void write_crash(int) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  void** first = frames;
  // The first frame is this handler's own.
  if (count > 1) {
    ++first;
    --count;
  }

  const std::size_t prefix_len = report_prefix_len.load();
  char path[PATH_MAX + 32];
  if (prefix_len > 0) {
    std::memcpy(path, report_prefix, prefix_len);
    std::size_t len = prefix_len;
    len += append_decimal(path + len, static_cast<std::int64_t>(time(nullptr)));
    std::memcpy(path + len, ".ct", 4);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      backtrace_symbols_fd(first, count, fd);
      close(fd);
    }
  }
  _exit(1);
}

}  // namespace

std::string v_crash_file_path(std::string_view crash_dir, std::string_view program_name, std::int64_t seconds) {
  return report_prefix_text(crash_dir, program_name) + std::to_string(seconds) + ".ct";
}

void crash_handler_init(std::string_view program_path) { crash_handler_init_in(base::crash_dir(), program_path); }

void crash_handler_init_in(const std::optional<std::string>& crash_dir, std::string_view program_path) {
  report_prefix_len.store(0);
  // Without a home folder there is no crash folder: a "~" left in the path would make a
  // folder literally named "~" in whatever the current folder is.
  if (crash_dir && base::make_dirs(*crash_dir, 0700)) {
    const std::string prefix = report_prefix_text(*crash_dir, base::base_name(program_path));
    // Room for the seconds, ".ct" and the final NUL is kept in the handler's own buffer.
    if (prefix.size() < sizeof report_prefix) {
      std::memcpy(report_prefix, prefix.data(), prefix.size());
      report_prefix_len.store(prefix.size());
    }
  }

  // backtrace loads its unwinder library on first use, which allocates: do that now, not in
  // the handler.
  void* warm_up[1];
  backtrace(warm_up, 1);

  struct sigaction action {};
  action.sa_handler = write_crash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int sig : kCrashSignals) sigaction(sig, &action, nullptr);
}

void crash_handler_deinit() { report_prefix_len.store(0); }

void crash_disable_core_dumps() {
  // The hard limit too: nothing this process starts can raise it again. A core_pattern that
  // pipes to a collector may ignore the limit; a non-dumpable process is not dumped at all.
  const rlimit none{.rlim_cur = 0, .rlim_max = 0};
  setrlimit(RLIMIT_CORE, &none);
#ifdef VT_TEST_AIDS
  // A test build's aid only: a release never reads this variable.
  const char* readable = std::getenv("VT_TEST_READABLE_MEMORY");
  if (readable != nullptr && std::string_view(readable) == "1") return;
#endif
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
