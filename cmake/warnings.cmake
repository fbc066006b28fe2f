# Warnings shared by every target of the project.
set(SAMPLER_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wnull-dereference)
if(SAMPLER_WERROR)
  list(APPEND SAMPLER_WARNINGS -Werror)
endif()

function(sampler_warnings target)
  target_compile_options(${target} PRIVATE ${SAMPLER_WARNINGS})
endfunction()
