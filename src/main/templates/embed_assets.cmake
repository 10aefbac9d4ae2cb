# Script mode (cmake -P): writes one C++ source that holds the web console's built-in files as string literals.
#   OUT        the .cpp to write
#   TEMPLATES  the page templates, embedded under "/templates/<name>" (the built-in template set)
#   STATIC     the CSS toolkit and icon font files, each as "<url path>=<file>", served by the console as they are
# Both lists come joined by "|".
# Literals carry their size through sizeof, so binary files with NUL bytes survive.

string(REPLACE "|" ";" TEMPLATES "${TEMPLATES}")
string(REPLACE "|" ";" STATIC "${STATIC}")

function(literal_of file out_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  if(hex_len EQUAL 0)
    set(${out_var} "\"\"" PARENT_SCOPE)
    return()
  endif()
  # 32 bytes per source line keeps lines short and the compiler fast.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x.." 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out_var} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

set(body "// Generated at build time from src/main/templates and the console's npm packages. Do not edit.\n")
string(APPEND body "#include \"app/web_assets.h\"\n\nnamespace app {\nnamespace {\n\n")

set(index 0)
set(template_entries "")
foreach(tmpl ${TEMPLATES})
  get_filename_component(name "${tmpl}" NAME)
  literal_of("${tmpl}" lit)
  string(APPEND body "constexpr char kTemplate${index}[] =\n    ${lit};\n\n")
  string(APPEND template_entries
         "    {\"/templates/${name}\", false, std::string_view(kTemplate${index}, sizeof(kTemplate${index}) - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(index 0)
set(static_entries "")
foreach(item ${STATIC})
  string(FIND "${item}" "=" eq)
  string(SUBSTRING "${item}" 0 ${eq} url)
  math(EXPR rest "${eq} + 1")
  string(SUBSTRING "${item}" ${rest} -1 file)
  literal_of("${file}" lit)
  string(APPEND body "constexpr char kStatic${index}[] =\n    ${lit};\n\n")
  string(APPEND static_entries
         "    {\"${url}\", std::string_view(kStatic${index}, sizeof(kStatic${index}) - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "const AssetEntry kAssets[] = {\n    {\"/\", true, {}},\n    {\"/templates\", true, {}},\n")
string(APPEND body "${template_entries}};\n\n")
string(APPEND body "const StaticFile kStaticFiles[] = {\n${static_entries}};\n\n")
string(APPEND body "}  // namespace\n\n")
string(APPEND body "std::span<const AssetEntry> Assets() { return kAssets; }\n")
string(APPEND body "std::span<const StaticFile> StaticFiles() { return kStaticFiles; }\n\n")
string(APPEND body "}  // namespace app\n")

# Rewrite only on change, so an unchanged resource does not rebuild the library.
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
