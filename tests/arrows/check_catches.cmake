# The arrows check on a tree made to break it: it must exit 1 and name each
# offending include and the module it does not know.
#   cmake -DCHECK=tools/check-module-arrows.sh -DWORK=dir -P check_catches.cmake
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/base/base.h" "#pragma once\n#include <cstdint>\n")
file(WRITE "${WORK}/src/sector/sector.h" "#pragma once\n#include \"base/base.h\"\n#include \"media/media.h\"\n")
file(WRITE "${WORK}/src/media/media.h" "#pragma once\n#include \"base/base.h\"\n#include <iso9660/iso9660.h>\n")
file(WRITE "${WORK}/src/media/file.cpp" "#include \"media/media.h\"\n#include \"missing.h\"\n")
file(WRITE "${WORK}/src/iso9660/lookup.cpp" "#include \"media/media.h\"\n#include \"sector/sector.h\"\n")
file(WRITE "${WORK}/src/udf/udf.cpp" "#include \"moves/moves.h\"\n#include \"iso9660/iso9660.h\"\n")
file(WRITE "${WORK}/src/boot/boot.h" "#pragma once\n")
execute_process(COMMAND bash "${CHECK}" "${WORK}/src" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(expected
  "src/sector/sector.h:3: sector may not include media/media.h"
  "src/media/media.h:3: media may not include iso9660/iso9660.h"
  "src/media/file.cpp:2: \"missing.h\" is none of this module's headers"
  "src/udf/udf.cpp:2: udf may not include iso9660/iso9660.h"
  "src/boot: a module without arrows")
foreach(line IN LISTS expected)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not say: ${line}\nit said:\n${out}")
  endif()
endforeach()
if(NOT status EQUAL 1)
  message(FATAL_ERROR "the check exited with ${status}, not 1:\n${out}")
endif()
string(FIND "${out}" "iso9660/lookup.cpp" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the check refused an allowed include:\n${out}")
endif()
