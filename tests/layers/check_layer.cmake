# One layer's include boundary, checked with the include paths its library is built with.
#   INCLUDES, DEFINES: the library's include directories and definitions ("|"-separated)
#   VISIBLE: headers of the layers it may use, which must be found
#   HIDDEN: headers of every other layer, which must not be found
#   PROBE: where to write the probe source
# Whether an include is found is all that decides, so one preprocessor run asks __has_include of
# every header (what the found headers include in turn, the layers' own builds compile).
#   LAYER_DIR: the layer's sources, none of which may climb out with "../"
#   FACADES: "<folder>/<header>" of subsystems the layer may include that one header of, no other
foreach(var INCLUDES DEFINES VISIBLE HIDDEN FACADES)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()
set(flags -std=c++23 -E -o /dev/null)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
foreach(def IN LISTS DEFINES)
  list(APPEND flags -D${def})
endforeach()

set(probe "")
foreach(header IN LISTS VISIBLE)
  string(APPEND probe "#if !__has_include(\"${header}\")\n#error \"not found: ${header}\"\n#endif\n")
endforeach()
foreach(header IN LISTS HIDDEN)
  string(APPEND probe "#if __has_include(\"${header}\")\n#error \"found: ${header}\"\n#endif\n")
endforeach()
file(WRITE ${PROBE} "${probe}")
execute_process(COMMAND ${COMPILER} ${flags} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LAYER}: a header of a layer it uses is not found, or one of a layer it may not use is:\n${err}")
endif()

# The include roots can not stop a path that climbs out of the layer's own folder.
file(GLOB_RECURSE sources ${LAYER_DIR}/*.h ${LAYER_DIR}/*.cpp ${LAYER_DIR}/*.inl)
foreach(source IN LISTS sources)
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${source}: ${climbing}")
  endif()
endforeach()

# A subsystem behind a facade: of its folder only the facade header.
foreach(facade IN LISTS FACADES)
  string(REGEX REPLACE "/.*" "" folder "${facade}")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} used REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${folder}/")
    foreach(line IN LISTS used)
      if(NOT line MATCHES "[\"<]${facade}[\">]")
        message(FATAL_ERROR "${source}: ${line}: of ${folder}/ only ${facade} may be included")
      endif()
    endforeach()
  endforeach()
endforeach()

list(LENGTH HIDDEN n)
message(STATUS "${LAYER}: sees ${VISIBLE}; ${n} other layers not found")
