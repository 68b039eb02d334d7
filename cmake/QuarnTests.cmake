# One GoogleTest executable per *_test.cc file: the server is made of
# process-wide state (pools, the event queue, the descriptor table), so each
# test file gets a fresh process.
function(quarn_add_unit_tests dir)
  if(NOT QUARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" prefix ${rel})
    set(target ${prefix}_${name})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1"
      TIMEOUT 300)
  endforeach()
endfunction()
