# Writes the three built-in files of DIR as C++ byte arrays into OUT.
# Run as: cmake -DDIR=... -DOUT=... -P embed.cmake
set(text "// Generated from the built-in piece's compiled files; do not edit.\n#include <cstddef>\n\nnamespace velmora {\n")
foreach(pair "patch;Patch" "song;Song" "samples;Samples")
  list(GET pair 0 file)
  list(GET pair 1 name)
  file(READ ${DIR}/${file}.bin hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  # One extra byte keeps the array non-empty; the size excludes it.
  string(APPEND text "extern const unsigned char kBuiltin${name}[] = {\n${bytes}0};\n")
  string(APPEND text "extern const size_t kBuiltin${name}Size = ${size};\n")
endforeach()
string(APPEND text "}  // namespace velmora\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
