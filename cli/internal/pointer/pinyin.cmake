# Typing Chinese: the Han-to-pinyin table is generated from Debian's unicode-data
# (Unihan kMandarin readings) at build time and compiled into tapline_pointer.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_file(TAPLINE_UNIHAN_READINGS
  NAMES Unihan_Readings.txt.bz2 Unihan_Readings.txt
  PATHS /usr/share/unicode /usr/share/unicode-data
  NO_DEFAULT_PATH)
if(NOT TAPLINE_UNIHAN_READINGS)
  message(FATAL_ERROR "Unihan_Readings.txt not found: install the unicode-data package (scripts/setup)")
endif()

set(pinyin_table ${CMAKE_CURRENT_BINARY_DIR}/pinyin_table.cpp)
add_custom_command(
  OUTPUT ${pinyin_table}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_pinyin.py
          ${TAPLINE_UNIHAN_READINGS} ${pinyin_table}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_pinyin.py ${TAPLINE_UNIHAN_READINGS}
  COMMENT "Generating the Han-to-pinyin table"
  VERBATIM)
target_sources(tapline_pointer PRIVATE ${pinyin_table})
target_link_libraries(tapline_pointer PRIVATE tapline_c_utf8proc)
