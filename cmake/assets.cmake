# Compiles page files into a program: sampler_embed_assets(OUT_VAR OUT HEADER NAMESPACE COMMENT
# ASSETS...) generates OUT, a C++ source with every "path|content-type|file" of ASSETS and a
# find_asset(path) declared by HEADER in NAMESPACE (cmake/embed_assets.cmake), rebuilt when a
# file changes, and sets OUT_VAR to it for the library's sources.
function(sampler_embed_assets out_var out header namespace comment)
  set(files "")
  foreach(a IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${a}")
    list(GET parts 2 file)
    list(APPEND files ${file})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DASSETS=${ARGN}" -DHEADER=${header}
            -DNAMESPACE=${namespace} -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "${comment}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
