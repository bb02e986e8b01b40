# One layer's include boundary, checked with the flags its library is built with.
#   INCLUDES, DEFINES: the library's include directories and definitions ("|"-separated)
#   VISIBLE: headers of the layers it may use, which must be found with all they include
#   HIDDEN: headers of every other layer, which must not be found
# Preprocessing is where an include is found or not, so that is all that runs.
#   LAYER_DIR: the layer's sources, none of which may climb out with "../"
foreach(var INCLUDES DEFINES VISIBLE HIDDEN)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()
set(flags -std=c++23 -E -o /dev/null)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
foreach(def IN LISTS DEFINES)
  list(APPEND flags -D${def})
endforeach()

set(forced "")
foreach(header IN LISTS VISIBLE)
  list(APPEND forced -include ${header})
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} ${forced} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LAYER}: the headers of the layers it uses are not found with its flags:\n${err}")
endif()

foreach(header IN LISTS HIDDEN)
  execute_process(COMMAND ${COMPILER} ${flags} -include ${header} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${LAYER}: including ${header} builds, but that layer is not below it")
  endif()
  # g++ and clang++ word it differently
  if(NOT err MATCHES "(${header}: No such file or directory|'${header}' file not found)")
    message(FATAL_ERROR "${LAYER}: including ${header} failed for another reason than not finding it:\n${err}")
  endif()
endforeach()

# The include roots can not stop a path that climbs out of the layer's own folder.
file(GLOB_RECURSE sources ${LAYER_DIR}/*.h ${LAYER_DIR}/*.cpp ${LAYER_DIR}/*.inl)
foreach(source IN LISTS sources)
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${source}: ${climbing}")
  endif()
endforeach()
list(LENGTH HIDDEN n)
message(STATUS "${LAYER}: sees ${VISIBLE}; ${n} other layers not found")
