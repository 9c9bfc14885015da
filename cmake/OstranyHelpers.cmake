# ostrany_library(<name> [INTERFACE] SOURCES ... DEPS ... [PRIVATE_DEPS ...])
#   One static library per source folder; INTERFACE for header-only folders.
function(ostrany_library name)
  cmake_parse_arguments(A "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  else()
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# ostrany_executable(<name> SOURCES ... DEPS ...)
#   A program of src/ or services/ is a deliverable: `programs` builds it (make run) and `cmake --install`
#   puts it into the installation's program folder. Helpers of tests/ are neither.
function(ostrany_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(src|services)/")
    set_property(GLOBAL APPEND PROPERTY OSTRANY_PROGRAMS ${name})
  endif()
endfunction()

# The sanitizer build runs many times slower (a 50 s data-set test takes over ten minutes): its tests
# get longer time limits.
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(OSTRANY_TEST_TIMEOUT_SCALE 15)
else()
  set(OSTRANY_TEST_TIMEOUT_SCALE 1)
endif()

# ostrany_test_flags(<target>): the compile flags of the unit tests' own sources.
function(ostrany_test_flags target)
  # The test sources need line numbers, not full debug information or full optimisation: built lighter,
  # they compile in about half the time. The code under test keeps the build type's own flags.
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
  set_target_properties(${target} PROPERTIES OSTRANY_UNIT_TEST ON)
endfunction()

# ostrany_unit_test(<name> SOURCES ... DEPS ... [PROPERTIES <test property> <value> ...])
#   One GoogleTest executable per library folder; every test case becomes a ctest entry.
function(ostrany_unit_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ostrany_test_flags(${name})
  math(EXPR _timeout "120 * ${OSTRANY_TEST_TIMEOUT_SCALE}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    OSTRANY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTRANY_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/tests
    PROPERTIES TIMEOUT ${_timeout} ${A_PROPERTIES})
endfunction()

# ostrany_fuzz_target(<name> SOURCES ... DEPS ...)
#   With OSTRANY_FUZZ_ENGINE: a libFuzzer binary over the instrumented tree. Otherwise a replay driver
#   that runs the target over the files or folders given on its command line, so every target builds
#   and its seed corpus runs under ctest.
function(ostrany_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OSTRANY_FUZZ)
    return()
  endif()
  if(OSTRANY_FUZZ_ENGINE)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  # `make fuzz` builds every target through this one.
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# ostrany_add_folders(<top>): adds every folder below <top> that holds a CMakeLists.txt.
function(ostrany_add_folders top)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${top})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# ostrany_integration_test(<module> [FULL_UNWIND]): runs tests/integration/<module>.py with the standard
# library's unittest (through tests/integration/run.py) against the programs of this build. FULL_UNWIND:
# the module's proxies load the NTLM mechanism, whose suppressed leaks only the sanitizer's full unwinder
# attributes.
function(ostrany_integration_test module)
  cmake_parse_arguments(A "FULL_UNWIND" "" "" ${ARGN})
  # run.py ends with 77 when every test that ran passed but some were skipped: ctest shows a skip then.
  add_test(NAME integration.${module}
           COMMAND python3 run.py ${module}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/integration)
  math(EXPR _timeout "300 * ${OSTRANY_TEST_TIMEOUT_SCALE}")
  set_tests_properties(integration.${module} PROPERTIES
    TIMEOUT ${_timeout}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "OSTRANY_BUILD_DIR=${PROJECT_BINARY_DIR};OSTRANY_SOURCE_DIR=${PROJECT_SOURCE_DIR};OSTRANY_TESTDATA_DIR=${PROJECT_SOURCE_DIR}/../shared/testdata;PYTHONDONTWRITEBYTECODE=1")
  if(CMAKE_BUILD_TYPE STREQUAL "Asan")
    # OSTRANY_SANITIZED tells the tests that memory figures include the sanitizer's own. The full unwinder
    # runs on every allocation: only where it is needed (it makes the proxy's start about six times slower).
    set(_env "OSTRANY_SANITIZED=set:1")
    if(A_FULL_UNWIND)
      list(APPEND _env "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
    set_tests_properties(integration.${module} PROPERTIES ENVIRONMENT_MODIFICATION "${_env}")
  endif()
endfunction()

# ostrany_benchmark(<name> SOURCES ... DEPS ...)
#   A benchmark program in build/bench; `make bench` runs every one. Built with the tree so it never rots,
#   never run by ctest.
function(ostrany_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_compile_definitions(${name} PRIVATE
    OSTRANY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTRANY_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata")
endfunction()
