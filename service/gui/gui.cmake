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
    # A start failure ends at once rather than wait on its error box.
    foreach(suite comm dispatch front_door device_lists)
      vt_add_py_test(service_gui_${suite}_system_test MODULE ${suite}_system_test
        DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/tests
        TIMEOUT 900 SERVICE Vantrel QT_RUNTIME_DIR
        ENVIRONMENT VANTREL_ARGS=--silent-startup QT_QPA_PLATFORM=offscreen)
    endforeach()
    # What the dialog changes for the POS, and a start without a display.
    vt_add_py_test(service_gui_system_test MODULE gui_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/gui/tests
      TIMEOUT 300 SERVICE VantrelHeadless QT_RUNTIME_DIR
      PROGRAMS VANTREL=Vantrel)
    # Whole sales through the window on a virtual X display, typed and clicked with xdotool;
    # screenshots of its pages land in gui_sale_screenshots of this build folder.
    vt_add_py_test(service_gui_sale_system_test MODULE gui_sale_system_test
      DIR ${CMAKE_CURRENT_SOURCE_DIR}/gui/tests
      LABELS x11 system RESOURCE_LOCK xvfb TIMEOUT 900 SERVICE Vantrel QT_RUNTIME_DIR
      PROGRAMS RBA_SIM=rba_sim
      ENVIRONMENT SCREENSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/gui_sale_screenshots
                  ASAN_X11_SUPP=${PROJECT_SOURCE_DIR}/cmake/asan_x11.supp)
  endif()
endfunction()
