# Formats and system helpers: INI, CSV, XML, command-line options, paths and files, the log.
list(APPEND BASE_SOURCES
  paths.cpp
  ini.cpp
  csv.cpp
  xml.cpp
  options.cpp
  log.cpp
)
# A plain library path rather than pugixml's imported target, which would be visible only in
# this folder while vbase passes it on to every program that links it.
find_library(PUGIXML_LIBRARY pugixml REQUIRED)
list(APPEND BASE_LIBS ${PUGIXML_LIBRARY})

function(base_formats_targets)
  vt_add_test(base_formats_test
    SOURCES tests/ini_test.cpp tests/csv_test.cpp tests/xml_test.cpp tests/options_test.cpp
            tests/paths_test.cpp tests/log_test.cpp
    LIBS vbase)
  # Its own program: it replaces the global allocator (and pugixml's) to search every freed block.
  vt_add_test(base_xml_freed_test SOURCES tests/xml_freed_test.cpp testing/freed_scan.cpp LIBS vbase)
  vt_add_bench(base_ini_bench SOURCES bench/ini_bench.cpp LIBS vbase)
  vt_add_fuzz(base_ini_fuzz SOURCES fuzz/ini_fuzz.cpp LIBS vbase CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/ini)
  vt_add_fuzz(base_csv_fuzz SOURCES fuzz/csv_fuzz.cpp LIBS vbase CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/csv)
endfunction()
