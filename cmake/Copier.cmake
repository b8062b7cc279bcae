# Shared build helpers.

include(GoogleTest)

# copier_test_timeout(<seconds> <tests...>)
# The tests' CTest limit: the seconds a normal build needs at most, times the build's
# COPIER_TEST_TIME_SCALE (a time-out only stops a hung run).
function(copier_test_timeout seconds)
  math(EXPR limit "${seconds} * ${COPIER_TEST_TIME_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()

# copier_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# One Google Test program, run by CTest as one test (300 s unless TIMEOUT, see copier_test_timeout).
function(copier_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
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
