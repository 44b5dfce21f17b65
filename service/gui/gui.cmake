# The v_gui_ functions on the desktop dialog: with them, vantrel_gui and the program Vantrel.
# The dialog checks for a display through libxcb before Qt would abort on a missing one.
find_library(VT_XCB_LIBRARY xcb REQUIRED)
list(APPEND SERVICE_GUI_SOURCES gui/vantrel_gui.cpp)
list(APPEND SERVICE_GUI_LIBS vantrel_dialog ${VT_XCB_LIBRARY})

function(service_gui_gui_targets)
  # Before init and after destroy; without a display. No application is made up front.
  vt_add_test(service_gui_nodialog_test SOURCES gui/tests/gui_nodialog_test.cpp
    LIBS vantrel_gui)
  # The service's thread against the main thread's pump.
  vt_add_test(service_gui_api_test SOURCES gui/tests/gui_api_test.cpp gui/tests/fake_service.cpp
    ENVIRONMENT QT_QPA_PLATFORM=offscreen LIBS vantrel_gui TIMEOUT 300)
  vt_add_bench(service_gui_api_bench SOURCES gui/bench/gui_api_bench.cpp LIBS vantrel_gui)

  if(VT_TESTS AND TARGET VantrelHeadless)
    # The headless program must run where no Qt is installed.
    add_test(NAME service_headless_links_no_qt
      COMMAND sh -c "ldd \"$0\" | grep -i 'libqt' && exit 1; exit 0" $<TARGET_FILE:VantrelHeadless>)
    set_tests_properties(service_headless_links_no_qt PROPERTIES LABELS unit TIMEOUT 60)
  endif()

  # The system tests of the service, a second time against Vantrel with its dialog offscreen.
  if(VT_TESTS AND TARGET Vantrel)
    # A start failure ends at once rather than wait on its error box, and Qt gets a runtime
    # folder of its own (it warns on stderr without one, and the tests read stderr).
    set(env "VANTREL_HEADLESS=$<TARGET_FILE:Vantrel>;VANTREL_ARGS=--silent-startup;QT_QPA_PLATFORM=offscreen;POS_CLIENT_DIR=${PROJECT_SOURCE_DIR}/tools/pos_client;FAKE_TREVALA=${PROJECT_SOURCE_DIR}/tools/fake_trevala/fake_trevala.py;PYTHONDONTWRITEBYTECODE=1")
    foreach(suite comm dispatch front_door device_lists)
      add_test(NAME service_gui_${suite}_system_test
        COMMAND sh -c "d=$(mktemp -d) && XDG_RUNTIME_DIR=$d python3 -m unittest -v \"$0\"; rc=$?; rm -rf \"$d\"; exit $rc"
                ${suite}_system_test
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/core/tests)
      set_tests_properties(service_gui_${suite}_system_test PROPERTIES LABELS "system" TIMEOUT 900 ENVIRONMENT "${env}")
    endforeach()
    # What the dialog changes for the POS, and a start without a display.
    add_test(NAME service_gui_system_test
      COMMAND sh -c "d=$(mktemp -d) && XDG_RUNTIME_DIR=$d python3 -m unittest -v gui_system_test; rc=$?; rm -rf \"$d\"; exit $rc"
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/gui/tests)
    set_tests_properties(service_gui_system_test PROPERTIES LABELS "system" TIMEOUT 300
      ENVIRONMENT "VANTREL=$<TARGET_FILE:Vantrel>;VANTREL_HEADLESS=$<TARGET_FILE:VantrelHeadless>;POS_CLIENT_DIR=${PROJECT_SOURCE_DIR}/tools/pos_client;FAKE_TREVALA=${PROJECT_SOURCE_DIR}/tools/fake_trevala/fake_trevala.py;PYTHONDONTWRITEBYTECODE=1")
  endif()
endfunction()
