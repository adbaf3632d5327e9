# qv_library(<subject> DEPS <targets...>): a static library qv_<subject> made of
# every .cpp in src/<subject>/.
function(qv_library subject)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(STATUS "src/${subject}: no sources yet")
    return()
  endif()
  add_library(qv_${subject} STATIC ${sources})
  target_include_directories(qv_${subject} PUBLIC ${CMAKE_SOURCE_DIR}/src)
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
  target_link_libraries(test_${subject} PRIVATE qv_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${subject} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h <gtest/gtest.h>)
  gtest_discover_tests(test_${subject} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${subject}
               ENVIRONMENT "QV_BUILD_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
