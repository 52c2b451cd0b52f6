# The hardening Debian's dpkg-buildflags gives its packages, for every
# target: the stack protector, the C library's checked string and format
# calls, and a read-only relocation table bound at start.
#
# Bound at start (-z now) matters most on the device: a store library that
# lacks an operation stops the program before it prints a line, with the
# loader naming the symbol, instead of ending it at the first call with
# everything still buffered lost. The build checks the device libraries for
# every operation first (cmake/DeviceLibCheck.cmake).

add_compile_options(-fstack-protector-strong)
# The checked calls need optimisation to know an object's size, and a
# sanitizer's own checks cover the same ground.
if(ZOL2DUMP_SANITIZE STREQUAL "" AND NOT ZOL2DUMP_FUZZ)
  # A compiler that defines it already (some distributions' do) would warn
  # of the redefinition.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
