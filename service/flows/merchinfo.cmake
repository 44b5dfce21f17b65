# The merchant-information cache and its machine (three administrative requests per user,
# cached for a day). Tested against the fake payment server.
list(APPEND SERVICE_FLOWS_SOURCES
  flows/merchinfo.cpp
  flows/merchinfo_machine.cpp)

function(service_flows_merchinfo_targets)
  # Start-up and shutdown (in the core library) create and free the cache, which lives here:
  # whatever links the core links the flows too. Both are static libraries, so CMake repeats
  # the pair on the link line and the references resolve in either direction.
  target_link_libraries(vantrel_core INTERFACE vantrel_flows)

  vt_add_test(service_merchinfo_test
    SOURCES flows/tests/merchinfo_test.cpp
    LIBS vantrel_flows vantrel_gui_none fake_trevala_harness
    TIMEOUT 180)
endfunction()
