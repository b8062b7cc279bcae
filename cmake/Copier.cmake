# Shared build helpers.

include(GoogleTest)

# copier_test_names(<out> <tests...>)
# The CTest names: a program of copier_add_test stands for each of its tests (its shards).
function(copier_test_names out)
  set(names)
  foreach(t ${ARGN})
    set(own)
    if(TARGET ${t})
      get_target_property(own ${t} COPIER_TESTS)
    endif()
    if(own)
      list(APPEND names ${own})
    else()
      list(APPEND names ${t})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# copier_test_timeout(<seconds> <tests...>)
# The tests' CTest limit: the seconds a normal build needs at most, times the build's
# COPIER_TEST_TIME_SCALE (a time-out only stops a hung run).
function(copier_test_timeout seconds)
  math(EXPR limit "${seconds} * ${COPIER_TEST_TIME_SCALE}")
  copier_test_names(tests ${ARGN})
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${limit})
endfunction()

# copier_test_environment(<test> <NAME=value...>)
# Adds to the environment of a test (of each of its shards).
function(copier_test_environment test)
  copier_test_names(tests ${test})
  set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT ${ARGN})
endfunction()

# copier_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [SHARDS <n>])
# One Google Test program, run by CTest as one test (300 s unless TIMEOUT, see copier_test_timeout),
# or with SHARDS as n tests <name>_<k>of<n>, each running every n-th case: a long program's cases
# then run side by side, and each part keeps well inside the limit on a slow machine.
function(copier_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_SHARDS OR T_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set(tests ${name})
  else()
    set(tests)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR k "${i} + 1")
      set(t ${name}_${k}of${T_SHARDS})
      add_test(NAME ${t} COMMAND ${name} --gtest_color=no)
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${t})
    endforeach()
  endif()
  set_target_properties(${name} PROPERTIES COPIER_TESTS "${tests}")
  # A ThreadSanitizer tree's tests read its suppressions (scripts/tsan.supp) and report every race.
  if(COPIER_TSAN)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp:halt_on_error=0:second_deadlock_stack=1")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  copier_test_timeout(${T_TIMEOUT} ${name})
  get_property(costed DIRECTORY PROPERTY COPIER_COST_DEFERRED)
  if(NOT costed)
    set_property(DIRECTORY PROPERTY COPIER_COST_DEFERRED TRUE)
    cmake_language(DEFER CALL copier_cost_by_timeout)
  endif()
endfunction()

# With no timings of an earlier run, CTest starts tests in the order they were declared, and the
# longest (the end-to-end ones, declared last) would run alone at the end. At the end of each
# folder, its tests get their time limit as their cost, so the ones allowed longest start first.
function(copier_cost_by_timeout)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} TIMEOUT limit)
    if(limit)
      set_tests_properties(${t} PROPERTIES COST ${limit})
    endif()
  endforeach()
endfunction()

# copier_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# A libFuzzer target (LLVMFuzzerTestOneInput). With clang it links libFuzzer; with any other
# compiler it links a small driver that runs every file of the corpus once. Either way CTest runs
# it over its corpus as a regression test. scripts/fuzz.sh runs it for a given time.
function(copier_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(run_args -runs=0)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/fuzz/standalone_driver.cpp)
    set(run_args)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME ${name}_corpus COMMAND ${name} ${run_args} ${F_CORPUS})
  copier_test_timeout(600 ${name}_corpus)
endfunction()

# copier_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(copier_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# copier_install(TARGETS <targets...> FILES <paths...> DIRECTORIES <paths...>)
# Installs what a folder puts into the build's bin/ at the same place under <prefix>/bin, so that
# the installed folder is laid out as bin/ is: programs and shared libraries (TARGETS, each at its
# own output folder), and files and folders (FILES, DIRECTORIES) named by their path inside bin/.
set(COPIER_INSTALL_BIN_DIR bin)
function(copier_install)
  cmake_parse_arguments(I "" "" "TARGETS;FILES;DIRECTORIES" ${ARGN})
  foreach(t ${I_TARGETS})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
    else()
      get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
    endif()
    file(RELATIVE_PATH sub ${COPIER_BIN_DIR} ${out})
    install(TARGETS ${t} RUNTIME DESTINATION ${COPIER_INSTALL_BIN_DIR}/${sub}
                         LIBRARY DESTINATION ${COPIER_INSTALL_BIN_DIR}/${sub})
  endforeach()
  foreach(f ${I_FILES})
    get_filename_component(sub ${f} DIRECTORY)
    install(FILES ${COPIER_BIN_DIR}/${f} DESTINATION ${COPIER_INSTALL_BIN_DIR}/${sub})
  endforeach()
  foreach(d ${I_DIRECTORIES})
    install(DIRECTORY ${COPIER_BIN_DIR}/${d}/ DESTINATION ${COPIER_INSTALL_BIN_DIR}/${d})
  endforeach()
endfunction()
