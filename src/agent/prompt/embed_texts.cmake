# Writes a C++ source holding the given text files byte for byte, as a table
# of (name, text) in the given order. Run as:
#   cmake -DOUT=<file.cc> -DBASE=<dir> -DTABLE=<symbol> -DFILES=<a|b|...> -P embed_texts.cmake
# Names are the paths relative to BASE.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from the template texts; do not edit.\n#include \"agent/prompt/embedded_texts.h\"\n\nnamespace agent::prompt {\nnamespace {\n")
set(rows "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${BASE}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char k${TABLE}${index}[] = {${bytes} 0};\n")
  string(APPEND rows "    {\"${file}\", std::string_view(k${TABLE}${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedText> ${TABLE}() {\n  static const EmbeddedText table[] = {\n${rows}  };\n  return table;\n}\n\n}  // namespace agent::prompt\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
