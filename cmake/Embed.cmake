# Files compiled into a program or library as byte arrays.
#
# vt_embed(<sources-var> <symbol> <file>)
# Adds to <sources-var> a generated C++ source defining
#   extern const unsigned char <symbol>[];     // the file's bytes
#   extern const std::size_t <symbol>_len;     // their number
# at global scope; it is made again whenever the file changes. The file must not be empty.
#
# Run as a script (cmake -DEMBED_IN=... -DEMBED_OUT=... -DEMBED_SYMBOL=... -P Embed.cmake) it
# writes that source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${EMBED_IN}" hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${EMBED_IN} is empty")
  endif()
  math(EXPR bytes "${digits} / 2")
  # 16 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  get_filename_component(name "${EMBED_IN}" NAME)
  file(WRITE "${EMBED_OUT}.tmp"
       "// Generated from ${name} by cmake/Embed.cmake: do not edit.\n"
       "#include <cstddef>\n\n"
       "extern const unsigned char ${EMBED_SYMBOL}[];\n"
       "extern const std::size_t ${EMBED_SYMBOL}_len;\n\n"
       "const unsigned char ${EMBED_SYMBOL}[] = {\n${hex}\n};\n"
       "const std::size_t ${EMBED_SYMBOL}_len = ${bytes};\n")
  file(RENAME "${EMBED_OUT}.tmp" "${EMBED_OUT}")
  return()
endif()

include_guard(GLOBAL)

function(vt_embed sources symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DEMBED_IN=${file} -DEMBED_OUT=${out} -DEMBED_SYMBOL=${symbol} -P ${script}
    DEPENDS ${file} ${script}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(${sources} ${${sources}} ${out} PARENT_SCOPE)
endfunction()
