# Unity builds: several sources compiled as one, so the headers and the templates they share are
# parsed and instantiated once per batch instead of once per file.
option(ORVANE_UNITY "compile sources in batches" ON)
if(ORVANE_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(ORVANE_UNITY_BATCH 16 CACHE STRING "sources per batch")
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_BATCH})
  # A batch includes its sources, and g++ takes a type of a source's anonymous namespace used
  # by a template there for one of a header's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
# Each file names its log target with ZLOG_TARGET, a constant in its anonymous namespace; in a
# batch, a counter held in a preprocessor slot gives every file's constant a name of its own.
set(ZERI_UNITY_BEFORE [=[
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/slot/slot.hpp>
#ifndef ZERI_UNITY_COUNTING
#define ZERI_UNITY_COUNTING
#define BOOST_PP_VALUE 0
#include BOOST_PP_ASSIGN_SLOT(1)
#endif
#undef kLogTarget
#define BOOST_PP_VALUE BOOST_PP_SLOT(1) + 1
#include BOOST_PP_ASSIGN_SLOT(1)
#define kLogTarget BOOST_PP_CAT(kLogTarget_, BOOST_PP_SLOT(1))]=])
function(zeri_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "${ZERI_UNITY_BEFORE}")
endfunction()
