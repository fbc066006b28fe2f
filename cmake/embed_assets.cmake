# Turns files into a C++ source of byte arrays with a table of them, run as
#   cmake -DOUT=file.cpp -DASSETS="path|type|file;..." -DHEADER=h -DNAMESPACE=ns -P embed_assets.cmake
# (through sampler_embed_assets(), cmake/assets.cmake). The header declares
# `struct Asset {path, content_type, body}` and `find_asset(path)` in the namespace: sim/console's
# assets.h, the run report's report_assets.h for its page.
set(body "// Generated from pages and vendored files; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(table "")
set(index 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kAsset${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const Asset kAssets[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "const Asset* find_asset(std::string_view path) {\n")
string(APPEND body "  for (const Asset& a : kAssets) {\n    if (a.path == path) return &a;\n  }\n")
string(APPEND body "  return nullptr;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}" "${body}")
