# The crash handler: a backtrace report in the crash folder, then exit code 1.
list(APPEND SERVICE_CORE_SOURCES core/crash.cpp)
# Builds with the tests honour VT_TEST_READABLE_MEMORY, which leaves the service's memory readable
# for the tests that search it; a release (VT_TESTS=OFF) has no such switch.
if(VT_TESTS)
  set_property(SOURCE core/crash.cpp APPEND PROPERTY COMPILE_DEFINITIONS VT_TEST_AIDS)
endif()
