# Precompiled headers for the folders that include Asio or Boost.JSON widely: their CMakeLists.txt calls
# ostrany_precompile_headers(ASIO|JSON <target>...). A few shared headers are built, each once, and every
# such target reuses the one of its kind and flags, so their bulk is parsed once per build, not per unit:
#   JSON  the standard library headers most units use, Asio's address types and Boost.JSON;
#   ASIO  the same with Asio's I/O objects, for the targets that link ostrany_platform (a unit that
#         includes them calls into its Asio unit at start, so others must not get them);
# each with the build type's flags and with the unit tests' flags (and GoogleTest). They hold system
# headers only, and each source still includes what it uses itself: -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# builds the tree without them and so shows an include that is missing.

set(_ostrany_pch_JSON
  <algorithm> <array> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <stdexcept> <string> <string_view> <thread> <tuple> <unordered_map> <vector>
  <boost/asio/ip/address.hpp> <boost/json.hpp>)
set(_ostrany_pch_ASIO ${_ostrany_pch_JSON}
  <boost/asio/any_io_executor.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/write.hpp>)

# A precompiled header is refused by a unit in which a macro the header tests differs. -pthread defines
# _REENTRANT, which some targets get from their libraries and others not: the headers and their users all
# get it. The JSON macros are the same in every unit (OstranyDeps.cmake).
set(_ostrany_pch_flags -pthread)
# GCC 12 forgets a precompiled header's "#pragma GCC diagnostic" state. libstdc++'s char_traits.h turns
# these three off around its copies (false alarms on std::string moves inlined into our code); without
# them every unit that precompiles <string> warns where the same unit built plainly does not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  list(APPEND _ostrany_pch_flags -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# ccache caches the units that use a precompiled header only so (its manual, "Precompiled headers"): GCC
# must keep the header's pragma in the preprocessed text, clang must leave the time stamp out of the
# header. The sloppiness it needs comes with the launcher (OstranyWarnings.cmake).
if(CCACHE_PROGRAM)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _ostrany_pch_flags -fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND _ostrany_pch_flags -Xclang -fno-pch-timestamp)
  endif()
endif()

# The hosts: one empty unit each, compiled with the flags of the targets that reuse its header.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/host.cpp CONTENT "// Builds a shared precompiled header.\n")
foreach(_kind JSON ASIO)
  string(TOLOWER ${_kind} _name)
  add_library(ostrany_pch_${_name} OBJECT ${PROJECT_BINARY_DIR}/pch/host.cpp)
  set(_hosts ostrany_pch_${_name})
  if(OSTRANY_TESTS)
    add_library(ostrany_pch_${_name}_tests OBJECT ${PROJECT_BINARY_DIR}/pch/host.cpp)
    ostrany_test_flags(ostrany_pch_${_name}_tests)
    list(APPEND _hosts ostrany_pch_${_name}_tests)
  endif()
  foreach(_host IN LISTS _hosts)
    target_link_libraries(${_host} PRIVATE Boost::headers)
    target_compile_options(${_host} PRIVATE ${_ostrany_pch_flags})
    target_precompile_headers(${_host} PRIVATE ${_ostrany_pch_${_kind}})
  endforeach()
  if(OSTRANY_TESTS)
    target_link_libraries(ostrany_pch_${_name}_tests PRIVATE GTest::gtest)
    target_precompile_headers(ostrany_pch_${_name}_tests PRIVATE <gtest/gtest.h>)
  endif()
endforeach()

# ostrany_precompile_headers(ASIO|JSON <target>...): the targets' units get that shared precompiled header.
function(ostrany_precompile_headers kind)
  if(NOT kind MATCHES "^(ASIO|JSON)$")
    message(FATAL_ERROR "ostrany_precompile_headers: ASIO or JSON, not ${kind}")
  endif()
  string(TOLOWER ${kind} _name)
  foreach(target IN LISTS ARGN)
    get_target_property(_test ${target} OSTRANY_UNIT_TEST)
    if(_test)
      set(_host ostrany_pch_${_name}_tests)
    else()
      set(_host ostrany_pch_${_name})
    endif()
    target_compile_options(${target} PRIVATE ${_ostrany_pch_flags})
    target_precompile_headers(${target} REUSE_FROM ${_host})
  endforeach()
endfunction()
