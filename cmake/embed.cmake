# A file carried inside the program: its bytes become a C++ source made at
# build time, defining one function that returns them, so the file itself stays
# what it is (a script, a stylesheet, an image) and can be read and diffed.
#
#   velmorin_embed(TARGET target FILE path FUNCTION ns::name HEADER header [TEXT])
# adds to `target` a source defining `std::string_view ns::name()` (TEXT) or
# `std::span<const std::uint8_t> ns::name()`, over the file's bytes exactly;
# `header` (included from the repository root) declares it.
#
# The same file run as a script writes that source:
#   cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DNAME=... -DHEADER=... -DLABEL=... [-DTEXT=ON] -P embed.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
  if(TEXT)
    # One zero byte more, which the view leaves out.
    math(EXPR size "${bytes} + 1")
    set(array "constexpr unsigned char kBytes[${size}] = {\n${body}0}")
    set(type "std::string_view")
    set(value "std::string_view(reinterpret_cast<const char*>(kBytes), ${bytes})")
    set(includes "#include <string_view>\n")
  else()
    set(array "constexpr std::uint8_t kBytes[${bytes}] = {\n${body}\n}")
    set(type "std::span<const std::uint8_t>")
    set(value "kBytes")
    set(includes "#include <cstdint>\n#include <span>\n")
  endif()
  file(WRITE "${OUTPUT}"
    "// Made from ${LABEL} by cmake/embed.cmake.\n"
    "#include \"${HEADER}\"\n"
    "${includes}"
    "namespace ${NAMESPACE} {\n"
    "namespace { ${array}; }\n"
    "${type} ${NAME}() { return ${value}; }\n"
    "}  // namespace ${NAMESPACE}\n")
  return()
endif()

set(VELMORIN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(velmorin_embed)
  cmake_parse_arguments(E "TEXT" "TARGET;FILE;FUNCTION;HEADER" "" ${ARGN})
  string(REGEX MATCH "^(.*)::([A-Za-z_0-9]+)$" matched "${E_FUNCTION}")
  if(NOT matched)
    message(FATAL_ERROR "velmorin_embed: FUNCTION must be namespace::name, not ${E_FUNCTION}")
  endif()
  set(namespace ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  get_filename_component(input ${E_FILE} ABSOLUTE)
  file(RELATIVE_PATH label ${CMAKE_SOURCE_DIR} ${input})
  get_filename_component(file_name ${input} NAME)
  string(MAKE_C_IDENTIFIER ${file_name} stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  set(text OFF)
  if(E_TEXT)
    set(text ON)
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
      -DHEADER=${E_HEADER} -DLABEL=${label} -DTEXT=${text} -P ${VELMORIN_EMBED_SCRIPT}
    DEPENDS ${input} ${VELMORIN_EMBED_SCRIPT}
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${output})
endfunction()
