// The crash handler: on SIGSEGV, SIGBUS, SIGILL or SIGFPE it writes the backtrace to a report
// file "<program>_<os>-<arch>-<version>.<build>_<seconds>.ct" in the crash folder (ct/ in the
// per-user Vantrel folder) and ends the process with exit code 1.
//
// Everything the handler needs is prepared by crash_handler_init, so that the handler itself
// makes only async-signal-safe calls: backtrace (its library is loaded at init),
// backtrace_symbols_fd, time, open, close and _exit. It allocates nothing and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Prepares the report path for the crash folder of this user and the program at
// `program_path` (its base name names the report), creates the folder (mode 0700) and installs
// the handler for the four signals. Without a home folder no report can be written; the
// handler still ends the process with exit code 1.
void crash_handler_init(std::string_view program_path);
// The same with an explicit folder (tests).
void crash_handler_init_in(const std::optional<std::string>& crash_dir, std::string_view program_path);
// Forgets the prepared path; the handler stays installed and, from now on, only exits.
void crash_handler_deinit();

// Keeps the process's memory, which holds passwords and card data while requests run, out of
// core files and away from other processes: the core size limit goes to 0 (soft and hard), and
// the process becomes non-dumpable, which also stops the user's other processes from attaching
// to it or reading /proc/<pid>/mem. The crash report above is the service's own file and stays.
// In a build with the tests (VT_TESTS), VT_TEST_READABLE_MEMORY=1 in the environment keeps the
// process dumpable, so that a test running as an ordinary user can search its memory; the core
// limit still goes to 0. A release is built without the tests and has no such switch.
void crash_disable_core_dumps();

// The report file's path for a crash at `seconds`.
std::string v_crash_file_path(std::string_view crash_dir, std::string_view program_name, std::int64_t seconds);
