# Every subject's headers, for the code outside the layers: main, tests,
# tools, benchmarks and fuzz targets.
add_library(qv_headers INTERFACE)
target_include_directories(qv_headers INTERFACE ${CMAKE_SOURCE_DIR}/src)

# qv_library(<subject> DEPS <targets...>): a static library qv_<subject> made of
# every .cpp in src/<subject>/. It sees its own headers and those of the
# qv_ libraries it names and of the ones they use in turn (their headers
# include them), through a directory of links made for it, and nothing
# else: an include of a subject it may not use fails the build.
function(qv_library subject)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "src/${subject}: no sources yet")
    return()
  endif()
  add_library(qv_${subject} STATIC ${sources})
  set(uses ${subject})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^qv_(.+)$")
      get_property(dep_uses GLOBAL PROPERTY qv_uses_${CMAKE_MATCH_1})
      list(APPEND uses ${dep_uses})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES uses)
  set_property(GLOBAL PROPERTY qv_uses_${subject} ${uses})
  set(view ${CMAKE_BINARY_DIR}/layers/${subject})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(used ${uses})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${used} ${view}/${used} SYMBOLIC)
  endforeach()
  target_include_directories(qv_${subject} PRIVATE ${view})
  target_link_libraries(qv_${subject} PUBLIC ${ARG_DEPS})
  target_precompile_headers(qv_${subject} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
endfunction()

# qv_test(<subject> DEPS <targets...>): one GoogleTest binary for tests/<subject>/.
function(qv_test subject)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${subject} ${sources})
  target_link_libraries(test_${subject} PRIVATE qv_test_support qv_headers ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${subject} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h <gtest/gtest.h>)
  gtest_discover_tests(test_${subject} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${subject}
               ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
