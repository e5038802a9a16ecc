# The desktop shell.
#   vtr_shell_core   the parts that need no window (assets, configuration,
#                    bridge protocol, single instance); always built, so the
#                    sanitizer build tests them too
#   vtr_embed_assets build-time tool: dist/ -> generated asset tables
#   vtr_shell_gtk    the GTK/WebKit shell with the embedded front end (objects):
#                    windows and views, the command bridge, the native dialogs
#                    and the desktop start-up that joins them
#   vtr_shell        what the program links: the shell and the app core

set(VTR_SHELL_DIR ${VTR_SRC}/shell)

add_library(vtr_shell_core STATIC
  ${VTR_SHELL_DIR}/asset_store.cpp
  ${VTR_SHELL_DIR}/bridge_protocol.cpp
  ${VTR_SHELL_DIR}/config.cpp
  ${VTR_SHELL_DIR}/process.cpp
  ${VTR_SHELL_DIR}/single_instance.cpp)
target_include_directories(vtr_shell_core PUBLIC ${VTR_SRC})

# Where the updater looks and the key it trusts are fixed when the program is
# built; nothing at run time can change them.
set(VANTIRO_UPDATE_ENDPOINTS
  "https://releases.vantiro.de/Allgemein/Vantiro/releases/download/latest/latest.json;https://releases.intern.vantiro.de/Allgemein/Vantiro/releases/download/latest/latest.json"
  CACHE STRING "The update manifest's URLs, asked in this order (semicolon-separated)")
set(VANTIRO_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTVBRTVFNUFERDAyMDVFOQpSV1RwQlFMZFdsNnU1ZnpVK1I3VWJ1WnBEMWVOc2dick1UdHdLVWFaVm00cWhXWVpRWnYyUzBFago="
  CACHE STRING "The minisign public key that verifies update packages: Base64 of the whole key file")
# vtr_update_settings(target ENDPOINTS url... PUBKEY base64)
# Compiles the updater's settings into `target`; vtr_shell_core leaves them to
# the executable that links it.
function(vtr_update_settings target)
  cmake_parse_arguments(U "" "PUBKEY" "ENDPOINTS" ${ARGN})
  foreach(url IN LISTS U_ENDPOINTS)
    if(NOT url MATCHES "^https://[^ \"\\]+$")
      message(FATAL_ERROR "update endpoints of ${target}: not an https:// URL: ${url}")
    endif()
  endforeach()
  if(NOT U_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "update key of ${target}: not Base64")
  endif()
  list(JOIN U_ENDPOINTS " " words)
  add_library(${target}_update_settings OBJECT ${VTR_SRC}/shell/update_settings.cpp)
  target_include_directories(${target}_update_settings PRIVATE ${VTR_SRC})
  target_compile_definitions(${target}_update_settings PRIVATE
    "VTR_UPDATE_ENDPOINTS=\"${words}\"" "VTR_UPDATE_PUBKEY=\"${U_PUBKEY}\"")
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_update_settings>)
endfunction()

target_link_libraries(vtr_shell_core PUBLIC vtr_error vtr_json vtr_text nlohmann_json::nlohmann_json spdlog::spdlog
  PkgConfig::BROTLI Threads::Threads)

add_executable(vtr_embed_assets ${VTR_SHELL_DIR}/tools/embed_assets.cpp)
target_link_libraries(vtr_embed_assets PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

# vtr_embed_tables(OUTPUT file.cpp DIST dir [ASSETS_FUNCTION name] [ICONS_FUNCTION name] [ICONS size=file...])
# Generates asset tables from a built front end; re-runs when a file of it changes.
function(vtr_embed_tables)
  cmake_parse_arguments(E "" "OUTPUT;DIST;ASSETS_FUNCTION;ICONS_FUNCTION" "ICONS" ${ARGN})
  set(args --dist ${E_DIST} --out ${E_OUTPUT})
  if(E_ASSETS_FUNCTION)
    list(APPEND args --assets-function ${E_ASSETS_FUNCTION})
  endif()
  if(E_ICONS_FUNCTION)
    list(APPEND args --icons-function ${E_ICONS_FUNCTION})
  endif()
  set(icon_files)
  foreach(icon IN LISTS E_ICONS)
    list(APPEND args --icon ${icon})
    string(REGEX REPLACE "^[0-9]+=" "" file ${icon})
    list(APPEND icon_files ${file})
  endforeach()
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS ${E_DIST}/*)
  add_custom_command(OUTPUT ${E_OUTPUT}
    COMMAND vtr_embed_assets ${args}
    DEPENDS vtr_embed_assets ${dist_files} ${icon_files}
    COMMENT "Embedding the front end from ${E_DIST}"
    VERBATIM)
endfunction()

if(NOT VANTIRO_SHELL)
  return()
endif()

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

set(VANTIRO_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "The built front end that is embedded")

# The window icon: icons/NxN.png, else the page icon. Each is installed as
# the program's icon and as that of its file type (application/x-vantiro).
set(VTR_ICON_ARGS)
function(vtr_install_icon png size)
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME vantiro.png)
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/mimetypes RENAME application-x-vantiro.png)
endfunction()
file(GLOB vtr_icon_pngs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/*x*.png)
list(SORT vtr_icon_pngs COMPARE NATURAL)
foreach(png IN LISTS vtr_icon_pngs)
  get_filename_component(name ${png} NAME_WE)
  if(name MATCHES "^([0-9]+)x([0-9]+)$" AND CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2)
    list(APPEND VTR_ICON_ARGS "${CMAKE_MATCH_1}=${png}")
    vtr_install_icon(${png} ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT VTR_ICON_ARGS AND EXISTS ${VANTIRO_DIST_DIR}/favicon.png)
  list(APPEND VTR_ICON_ARGS "128=${VANTIRO_DIST_DIR}/favicon.png")
  vtr_install_icon(${VANTIRO_DIST_DIR}/favicon.png 128)
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
vtr_embed_tables(OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp DIST ${VANTIRO_DIST_DIR}
  ICONS ${VTR_ICON_ARGS})

# An object library, so the program links it with the real app core and the
# shell's own tests with a stand-in.
add_library(vtr_shell_gtk OBJECT
  ${VTR_SHELL_DIR}/bridge.cpp
  ${VTR_SHELL_DIR}/context.cpp
  ${VTR_SHELL_DIR}/desktop_shell.cpp
  ${VTR_SHELL_DIR}/gtk_thread.cpp
  ${VTR_SHELL_DIR}/native_dialogs.cpp
  ${VTR_SHELL_DIR}/run_desktop.cpp
  ${VTR_SHELL_DIR}/updater.cpp
  ${VTR_SHELL_DIR}/windows.cpp
  ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
target_link_libraries(vtr_shell_gtk PUBLIC vtr_shell_core vtr_update vtr_text PkgConfig::WEBKITGTK)

add_library(vtr_shell STATIC $<TARGET_OBJECTS:vtr_shell_gtk>)
target_link_libraries(vtr_shell PUBLIC vtr_shell_core vtr_update vtr_text PkgConfig::WEBKITGTK vtr_lib)

# `make install` puts the program for one user (PREFIX, by default ~/.local):
# the executable with the notices beside it, the desktop entry that opens
# .vantiro files with it, their MIME type and the icons. The desktop entry
# names the executable by the path it is installed to, which need not be on
# PATH. (The executable's own rule is beside its target.)
install(FILES ${VANTIRO_DIST_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION bin)
install(FILES ${VTR_SHELL_DIR}/desktop/vantiro.xml DESTINATION share/mime/packages)
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"[\\\"`$\\\\%]\")
    message(FATAL_ERROR \"a desktop entry cannot name a path with \\\", `, $, \\\\ or %: \${CMAKE_INSTALL_PREFIX}\")
  endif()
  file(READ \"${VTR_SHELL_DIR}/desktop/vantiro.desktop\" entry)
  string(REPLACE \"@VTR_EXEC@\" \"\\\"\${CMAKE_INSTALL_PREFIX}/bin/vantiro\\\"\" entry \"\${entry}\")
  set(desktop_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/vantiro.desktop\")
  file(WRITE \"\${desktop_file}\" \"\${entry}\")
  message(STATUS \"Installing: \${desktop_file}\")
  # into install_manifest.txt, which make uninstall reads
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${desktop_file}\")
")
