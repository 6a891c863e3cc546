# cmake -DINPUT=file -DOUTPUT=file.cc -DNAMESPACE=ns -DSYMBOL=name -P EmbedText.cmake
# Writes a C++ source defining `const std::string_view ns::name` with the bytes of INPUT, so
# that a text file (a web page) is part of the binary. Every byte goes in as a hexadecimal
# escape: any content is safe, whatever quotes, delimiters or non-ASCII text it holds.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Thirty-two bytes a line, each line a string literal of its own (the compiler joins them).
set(byte "[0-9a-f][0-9a-f]")
set(line "")
foreach(i RANGE 1 32)
  string(APPEND line "${byte}")
endforeach()
string(REGEX REPLACE "(${line})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "(${byte})" "\\\\x\\1" lines "${lines}")
string(REGEX REPLACE "\n$" "" lines "${lines}")
string(REPLACE "\n" "\"\n    \"" lines "${lines}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by EmbedText.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::string_view ${SYMBOL};\n"
  "constinit const std::string_view ${SYMBOL}(\n    \"${lines}\",\n    ${size});\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
