# Strict warnings for every target of the project. They are errors only when
# ZOL2DUMP_WERROR is on, as in every preset and in CI: a packager's build
# with another compiler should not stop at a warning that compiler adds.
option(ZOL2DUMP_WERROR "Treat compiler warnings as errors" OFF)

set(ZOL2_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual -Wundef
    -Wconversion -Wnon-virtual-dtor)
if(ZOL2DUMP_WERROR)
  list(APPEND ZOL2_WARNINGS -Werror)
endif()

function(zol2_warnings target)
  target_compile_options(${target} PRIVATE ${ZOL2_WARNINGS})
endfunction()
