# The C++ runtime (libstdc++ and libgcc) of a program whose TAPLINE_STATIC_CXX_RUNTIME
# property is ON is linked into it: after the C libraries (c_libraries.cmake) the
# C++ runtime was most of what a short command spent mapping and relocating. Only
# for a program that loads no C++ shared library, at start or later: two copies of
# the runtime in one process would each keep their own state. Sanitizer builds keep
# the shared runtime, which their own runtime expects to interpose.

if(TAPLINE_SANITIZE OR TAPLINE_FUZZ)
  set(_tapline_static_cxx_default OFF)
else()
  set(_tapline_static_cxx_default ON)
endif()
option(TAPLINE_STATIC_CXX_RUNTIME "tapline links libstdc++ and libgcc statically"
       ${_tapline_static_cxx_default})

if(TAPLINE_STATIC_CXX_RUNTIME)
  add_link_options(
    "$<$<BOOL:$<TARGET_PROPERTY:TAPLINE_STATIC_CXX_RUNTIME>>:-static-libstdc++;-static-libgcc>")
endif()
