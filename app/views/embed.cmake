# Writes a C++ source holding a file's bytes as the array `velmorin_icon_png`,
# so the program carries its icon with it. Run as a script:
#   cmake -DINPUT=icon.png -DOUTPUT=icon_png.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR bytes "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}"
  "// Made from ${INPUT} by app/views/embed.cmake.\n"
  "#include <cstdint>\n#include <span>\n"
  "namespace velmorin::views::icon {\n"
  "namespace { constexpr std::uint8_t kPng[${bytes}] = {\n${body}\n}; }\n"
  "std::span<const std::uint8_t> png() { return kPng; }\n"
  "}  // namespace velmorin::views::icon\n")
