# Start-up, main loop and shutdown; the logging hooks; the device library with its device servers;
# and the program's main.
list(APPEND SERVICE_CORE_SOURCES core/startup.cpp core/program.cpp core/device_server.cpp core/logging.cpp)
list(APPEND SERVICE_PROGRAM_SOURCES core/main.cpp)

function(service_core_startup_targets)
  # Both start the listener on the default port 8123 when the INI is missing.
  vt_add_test(service_startup_test SOURCES core/tests/startup_test.cpp LIBS vantrel_core vantrel_gui_none
    RESOURCE_LOCK default_pos_port)
  # Runs the real program with a temporary HOME.
  vt_add_test(service_program_test SOURCES core/tests/program_test.cpp LIBS vbase TIMEOUT 300
    RESOURCE_LOCK default_pos_port)
  if(TARGET service_program_test)
    add_dependencies(service_program_test VantrelHeadless)
    target_compile_definitions(service_program_test PRIVATE
      VANTREL_HEADLESS_PATH="$<TARGET_FILE:VantrelHeadless>")
  endif()
endfunction()
