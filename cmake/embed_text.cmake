# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_text.cmake
# Writes a C++ source that defines tamrix::impl::<SYMBOL>_text, the bytes of INPUT (no terminating
# zero), and tamrix::impl::<SYMBOL>_size, their number.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
# Twelve bytes a line.
string(REGEX REPLACE "(('[^']*',){12})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} at build time; edit that file instead.\n"
  "#include <cstddef>\n\n"
  "namespace tamrix::impl {\n\n"
  "extern const char ${SYMBOL}_text[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n\n"
  "const char ${SYMBOL}_text[] = {\n  ${bytes}\n};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n\n"
  "}  // namespace tamrix::impl\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
