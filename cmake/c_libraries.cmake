# The C libraries under tapline's own code: libpng, libjpeg, zlib, xxHash and
# utf8proc (OpenSSL's libcrypto is loaded on first use instead, by
# cli/internal/libcrypto). Libraries link tapline_c_<name>; a program whose
# TAPLINE_STATIC_C_LIBS property is ON gets the static archive of each (where the
# system has one), every other program the shared library. Loading and relocating
# shared libraries is most of what a short command costs at start, and the
# executable stays one file either way. Test programs keep the shared libraries:
# they also link peers (the simulators, the test web server) that bring the shared
# ones, and one process must not carry two copies of a library.

option(TAPLINE_STATIC_C_LIBS "tapline links the C libraries' static archives where they exist" ON)

find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)

# tapline_c_library(NAME ARCHIVE file SHARED target... [ARCHIVE_NEEDS item...])
# ARCHIVE_NEEDS: what the static archive needs linked after it.
function(tapline_c_library name)
  cmake_parse_arguments(L "" "ARCHIVE" "SHARED;ARCHIVE_NEEDS" ${ARGN})
  add_library(tapline_c_${name} INTERFACE)
  find_library(TAPLINE_C_${name}_ARCHIVE NAMES ${L_ARCHIVE})
  if(NOT TAPLINE_STATIC_C_LIBS OR NOT TAPLINE_C_${name}_ARCHIVE)
    target_link_libraries(tapline_c_${name} INTERFACE ${L_SHARED})
    return()
  endif()
  set(static "$<BOOL:$<TARGET_PROPERTY:TAPLINE_STATIC_C_LIBS>>")
  # The shared library's headers and definitions serve the archive as well.
  foreach(item IN LISTS L_SHARED)
    if(TARGET ${item})
      target_include_directories(tapline_c_${name} INTERFACE
                                 $<TARGET_PROPERTY:${item},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(tapline_c_${name} INTERFACE
                                 $<TARGET_PROPERTY:${item},INTERFACE_COMPILE_DEFINITIONS>)
    endif()
    target_link_libraries(tapline_c_${name} INTERFACE "$<$<NOT:${static}>:${item}>")
  endforeach()
  foreach(item IN LISTS TAPLINE_C_${name}_ARCHIVE L_ARCHIVE_NEEDS)
    target_link_libraries(tapline_c_${name} INTERFACE "$<${static}:${item}>")
  endforeach()
endfunction()

tapline_c_library(z ARCHIVE libz.a SHARED ZLIB::ZLIB)
tapline_c_library(png ARCHIVE libpng16.a SHARED PNG::PNG ARCHIVE_NEEDS tapline_c_z m)
tapline_c_library(jpeg ARCHIVE libjpeg.a SHARED JPEG::JPEG)
tapline_c_library(xxhash ARCHIVE libxxhash.a SHARED ${XXHASH_LIBRARY})
tapline_c_library(utf8proc ARCHIVE libutf8proc.a SHARED PkgConfig::UTF8PROC)
target_include_directories(tapline_c_xxhash INTERFACE ${XXHASH_INCLUDE_DIR})
