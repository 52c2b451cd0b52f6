# Warnings are errors for every target of the project.
set(ZOL2_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-qual -Wundef
    -Wconversion -Wnon-virtual-dtor -Werror)

function(zol2_warnings target)
  target_compile_options(${target} PRIVATE ${ZOL2_WARNINGS})
endfunction()
