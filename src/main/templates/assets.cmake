# The web console's built-in files, compiled into the agent as the library `assets`:
# - the page templates of this folder (the built-in template set);
# - the CSS toolkit and icon font the pages use, taken from the npm packages pinned in package.json/package-lock.json
#   and installed into the build folder at build time, so the console looks right on a site without internet.
find_program(QUORVEX_NPM npm REQUIRED)

set(web_src ${CMAKE_SOURCE_DIR}/src/main/templates)
set(web_npm ${CMAKE_BINARY_DIR}/web_npm)
set(web_templates ${web_src}/login.tmpl ${web_src}/new.tmpl ${web_src}/old.tmpl ${web_src}/site.tmpl)
set(web_modules ${web_npm}/node_modules)
set(web_static_files
    ${web_modules}/bootstrap/dist/css/bootstrap.min.css
    ${web_modules}/bootstrap-icons/font/bootstrap-icons.min.css
    ${web_modules}/bootstrap-icons/font/fonts/bootstrap-icons.woff2
    ${web_modules}/bootstrap-icons/font/fonts/bootstrap-icons.woff)
set(web_static
    "/assets/bootstrap.min.css=${web_modules}/bootstrap/dist/css/bootstrap.min.css"
    "/assets/bootstrap-icons.min.css=${web_modules}/bootstrap-icons/font/bootstrap-icons.min.css"
    "/assets/fonts/bootstrap-icons.woff2=${web_modules}/bootstrap-icons/font/fonts/bootstrap-icons.woff2"
    "/assets/fonts/bootstrap-icons.woff=${web_modules}/bootstrap-icons/font/fonts/bootstrap-icons.woff")

add_custom_command(
  OUTPUT ${web_npm}/installed.stamp ${web_static_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${web_npm}
  COMMAND ${CMAKE_COMMAND} -E copy ${web_src}/package.json ${web_src}/package-lock.json ${web_npm}
  COMMAND ${QUORVEX_NPM} ci --prefix ${web_npm} --ignore-scripts --omit=peer --no-audit --no-fund --prefer-offline
          --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${web_npm}/installed.stamp
  DEPENDS ${web_src}/package.json ${web_src}/package-lock.json
  COMMENT "Installing the web console's CSS toolkit and icon font (npm)"
  VERBATIM)

set(web_generated ${CMAKE_BINARY_DIR}/generated/web_assets_data.cpp)
# Lists travel to the script joined by "|" (a ";" would split the command-line argument).
string(REPLACE ";" "|" web_templates_arg "${web_templates}")
string(REPLACE ";" "|" web_static_arg "${web_static}")
add_custom_command(
  OUTPUT ${web_generated}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${web_generated}" "-DTEMPLATES=${web_templates_arg}" "-DSTATIC=${web_static_arg}"
          -P ${web_src}/embed_assets.cmake
  DEPENDS ${web_templates} ${web_npm}/installed.stamp ${web_static_files} ${web_src}/embed_assets.cmake
  COMMENT "Embedding the web console's templates and assets"
  VERBATIM)

add_library(assets STATIC ${web_generated})
target_include_directories(assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(assets PRIVATE ${QUORVEX_WARNINGS})
