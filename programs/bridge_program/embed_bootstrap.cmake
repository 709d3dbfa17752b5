# cmake -DIN=bootstrap.sh -DOUT=file.cpp -P embed_bootstrap.cmake
# Writes the script as a C++ array of its bytes, comments and blank lines
# kept (the remote shell skips them; the text stays the one reviewed).
file(READ ${IN} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}
  "// Generated from bootstrap.sh; do not edit.\n"
  "namespace trovanel::bridge_program {\n"
  "extern const char kBootstrapScript[];\n"
  "const char kBootstrapScript[] = {${bytes}0x00};\n"
  "}  // namespace trovanel::bridge_program\n")
