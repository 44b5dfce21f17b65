# The headless dialog stubs of VantrelHeadless.
list(APPEND SERVICE_GUI_NONE_SOURCES gui_none/gui_none.cpp)

function(service_gui_none_gui_none_targets)
  vt_add_test(service_gui_none_test SOURCES gui_none/tests/gui_none_test.cpp LIBS vantrel_gui_none)
endfunction()
