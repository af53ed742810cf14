# A cross-build finds none of the build machine's packages, but a header-only library serves any
# target. Its headers are reached through a folder of links that holds nothing else: the build
# machine's /usr/include itself must never reach the cross-compiler.
function(biometrics_cross_header_only target folder)
  set(root ${CMAKE_BINARY_DIR}/cross-headers/${folder})
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "${target}: /usr/include/${folder} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK /usr/include/${folder} ${root}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${root}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${root})
endfunction()

biometrics_cross_header_only(nlohmann_json::nlohmann_json nlohmann)
biometrics_cross_header_only(CLI11::CLI11 CLI)
