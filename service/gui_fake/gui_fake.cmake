# The fake desktop dialog of the flow tests (linked in place of vantrel_gui_none).
list(APPEND SERVICE_GUI_FAKE_SOURCES gui_fake/gui_fake.cpp)
