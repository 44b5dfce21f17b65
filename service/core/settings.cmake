# Settings: the key table, the INI status at start-up, the ports, and the merging write-back.
list(APPEND SERVICE_CORE_SOURCES core/settings.cpp)

function(service_core_settings_targets)
  vt_add_test(service_settings_test SOURCES core/tests/settings_test.cpp LIBS vantrel_core vantrel_gui_none)
endfunction()
