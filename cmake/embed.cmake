# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=var -P embed.cmake
# Writes a C++ file defining `std::string_view ns::var` with the input's bytes, so
# that a document ships inside the executable.
file(READ "${INPUT}" content)
set(delim "tapline_embedded")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n"
     "namespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME} = R\"${delim}(${content})${delim}\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
