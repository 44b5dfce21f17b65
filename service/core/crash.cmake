# The crash handler: a backtrace report in the crash folder, then exit code 1.
list(APPEND SERVICE_CORE_SOURCES core/crash.cpp)
