# Precompiled headers (QELVO_PCH): the standard library, fmt and JSON parse once per build
# instead of once per translation unit. A user must have the pch target's compile flags and
# definitions, so the users link the same packages (qelvo_pch_use).
set(QELVO_PCH_COMMON <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <regex>
  <set> <sstream> <string> <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

# qelvo_pch_target(NAME headers... DEPS ...): an object library that only builds the header.
function(qelvo_pch_target name)
  if(NOT QELVO_PCH)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  set(src ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// precompiled header carrier\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
  target_precompile_headers(${name} PRIVATE ${Q_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()

# qelvo_pch_use(TARGET PCH): TARGET's sources start with PCH's precompiled header.
function(qelvo_pch_use target pch)
  if(QELVO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# qelvo_library(NAME DIR dir DEPS ...): a static library of every .cpp below DIR.
function(qelvo_library name)
  cmake_parse_arguments(Q "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} fmt::fmt nlohmann_json::nlohmann_json tl::expected)
    qelvo_pch_use(${name} qelvo_pch_lib)
    set(kind PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
    set(kind INTERFACE)
  endif()
  target_include_directories(${name} ${kind} ${PROJECT_SOURCE_DIR}/src)
endfunction()

# qelvo_test(NAME DIR dir DEPS ...): one test program of every .cpp in DIR, registered with CTest.
function(qelvo_test name)
  cmake_parse_arguments(Q "" "DIR;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} qelvo_test_support GTest::gtest GTest::gmock GTest::gtest_main
    PkgConfig::HTTPLIB fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  qelvo_pch_use(${name} qelvo_pch_test)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${Q_TIMEOUT}
    ENVIRONMENT "QELVO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
