# The desktop dialog, Qt 6 Widgets, in a library of its own (vantrel_dialog), with the
# card-reader parser beside it in vantrel_kbd (QtCore only, so that it is tested, measured and
# fuzzed without a window). Nothing is added to SERVICE_GUI_SOURCES here: that list makes
# vantrel_gui, and with it the program Vantrel, which needs the v_gui_ functions built on this
# dialog.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

add_library(vantrel_kbd STATIC gui/kbd_parse.cpp)
target_link_libraries(vantrel_kbd PUBLIC vbase Qt6::Core)

add_library(vantrel_dialog STATIC
  gui/vantrel_gui_dialog.h gui/vantrel_gui_dialog.cpp gui/vantrel_gui_dialog.ui
  gui/dialog_swipe.cpp gui/dialog_keyed.cpp gui/dialog_layout.cpp)
set_target_properties(vantrel_dialog PROPERTIES AUTOMOC ON AUTOUIC ON)
target_link_libraries(vantrel_dialog PUBLIC vantrel_kbd Qt6::Widgets)

function(service_gui_dialog_targets)
  if(VT_TESTS)
    find_package(Qt6 REQUIRED COMPONENTS Test)
  endif()
  set(support gui/tests/gui_test_main.cpp gui/tests/fake_service.cpp)
  vt_add_test(service_gui_test OWN_MAIN ENVIRONMENT QT_QPA_PLATFORM=offscreen
    SOURCES ${support} gui/tests/kbd_parse_test.cpp gui/tests/dialog_form_test.cpp
            gui/tests/dialog_window_test.cpp gui/tests/dialog_swipe_test.cpp gui/tests/dialog_keyed_test.cpp
    LIBS vantrel_dialog Qt6::Test)
  vt_add_x11_test(service_gui_x11_test
    SOURCES ${support} gui/tests/dialog_x11_test.cpp gui/tests/vantrel_x11_test.cpp
    LIBS vantrel_dialog Qt6::Test)
  if(TARGET service_gui_x11_test)
    target_compile_definitions(service_gui_x11_test PRIVATE SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      VANTREL_PATH="$<TARGET_FILE:Vantrel>")
    add_dependencies(service_gui_x11_test Vantrel)
  endif()
  vt_add_bench(service_gui_bench SOURCES gui/bench/gui_bench.cpp LIBS vantrel_dialog)
  vt_add_fuzz(gui_kbd_fuzz SOURCES gui/fuzz/gui_kbd_fuzz.cpp LIBS vantrel_kbd
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/gui/fuzz/corpus)
endfunction()
