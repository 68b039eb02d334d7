# One GoogleTest executable per *_test.cc file: the server is made of
# process-wide state (pools, the event queue, the descriptor table), so each
# test file gets a fresh process.
# POOLS: the tests use the memory pools. They run twice: with pooling on from
# the start (idle objects are recycled, and poisoned under the sanitizers)
# and, as NAME_pools_off, with every release going back to the heap.
# MAIN: the library holding main, GoogleTest's own by default; the server's
# tests name the one that sets the server's hooks first (src/wiring).
function(quarn_add_unit_tests dir)
  if(NOT QUARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "POOLS" "MAIN" "LIBS" ${ARGN})
  if(NOT Q_MAIN)
    set(Q_MAIN GTest::gtest_main)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REPLACE "/" "_" prefix ${rel})
    set(target ${prefix}_${name})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${Q_LIBS} GTest::gtest ${Q_MAIN})
    # Every test may stand in for a hook through src/wiring's HookOverride.
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/wiring)
    set(env "QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1")
    add_test(NAME ${target} COMMAND ${target})
    if(Q_POOLS)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env};QUARN_MEMORY_POOLS=on" TIMEOUT 300)
      add_test(NAME ${target}_pools_off COMMAND ${target})
      set_tests_properties(${target}_pools_off PROPERTIES ENVIRONMENT "${env};QUARN_MEMORY_POOLS=off" TIMEOUT 300)
    else()
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
    endif()
  endforeach()
endfunction()
