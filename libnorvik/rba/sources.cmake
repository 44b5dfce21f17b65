# The Ingenico RBA driver: record and entry points, message layer, USB HID layer, models and
# versions, and the table of its flows.
list(APPEND NORVIK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rba_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rba_models.cpp
)
