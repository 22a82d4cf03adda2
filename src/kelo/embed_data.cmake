# Writes a C++ source that holds the built-in tables' JSON as string literals,
# for the checks and tools that read the tables' source text.
#   cmake -DOUT=builtin_data.cpp -DEMOJI=emoji_data.json -DLEGAL=legal_data.json -P embed_data.cmake
set(delim "kelo_table")
set(body "// Generated from src/kelo/data/*.json by embed_data.cmake. Do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace kelo {\n")
foreach(pair "BuiltinEmojiData;${EMOJI}" "BuiltinLegalData;${LEGAL}")
  list(GET pair 0 fn)
  list(GET pair 1 path)
  file(READ "${path}" content)
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  string(APPEND body "\nstd::string_view ${fn}() {\n"
         "  static constexpr char kData[] = R\"${delim}(${content})${delim}\";\n"
         "  return {kData, sizeof(kData) - 1};\n}\n")
endforeach()
string(APPEND body "\n}  // namespace kelo\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
