# Helpers that give every component the same shape:
#   <folder>/            sources (.c/.cpp) and public headers, by namespace path
#   <folder>/test/       GoogleTest sources, one test binary per component
#
# zq_component(NAME <name> [C] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   Static library from every source below the folder (test/ excluded).
#   The folder is the include root, so headers are included as <util/Result.h>.
# zq_component_tests(NAME <name> [DEPS <targets...>])
#   Test binary <name>_tests from test/*.cpp, registered with ctest as one test.

function(zq_component)
  cmake_parse_arguments(Z "C" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/test/")
  if(srcs)
    add_library(${Z_NAME} STATIC ${srcs})
    target_include_directories(${Z_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${Z_NAME} PUBLIC ${Z_DEPS} PRIVATE ${Z_PRIVATE_DEPS})
  else()
    # Headers only (so far).
    add_library(${Z_NAME} INTERFACE)
    target_include_directories(${Z_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${Z_NAME} INTERFACE ${Z_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZQ_COMPONENTS ${Z_NAME})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test AND ZQ_BUILD_TESTS)
    zq_component_tests(NAME ${Z_NAME})
  endif()
endfunction()

function(zq_component_tests)
  cmake_parse_arguments(Z "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/test/*.c ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${Z_NAME}_tests ${tsrcs})
  # Test helpers shared by the components' tests (header-only).
  target_include_directories(${Z_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test
                                                     ${PROJECT_SOURCE_DIR}/native/shared/testsupport)
  target_link_libraries(${Z_NAME}_tests PRIVATE ${Z_NAME} ${Z_DEPS} GTest::gmock GTest::gtest_main)
  # One ctest entry per binary: a process per test case would cost far more
  # than the tests themselves under the sanitizers.
  add_test(NAME ${Z_NAME}_tests COMMAND ${Z_NAME}_tests --gtest_brief=1)
  set_tests_properties(${Z_NAME}_tests PROPERTIES LABELS unit TIMEOUT 900)
endfunction()
