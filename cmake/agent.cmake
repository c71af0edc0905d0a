# Shared build rules: every library and test of ours gets the same warnings
# (errors in our code) and, in the sanitizer builds, ASan and UBSan or TSan.

set(AGENT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers -Werror)
# g++ 12's false positives, switched off here for every target and nowhere
# else: -Wrestrict inside std::string at -O2 (GCC bug 105329), and
# -Wmismatched-new-delete on asio's coroutine frames once several are inlined
# into one coroutine, whose operator new and delete do match (GCC bug 109224).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND AGENT_WARNINGS -Wno-restrict -Wno-mismatched-new-delete)
endif()

if(AGENT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The test executables and objects carry full debug information;
  # compressed, a test build takes about half the disk.
  add_compile_options(-gz)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Our libraries are thin archives: they name their objects instead of holding a
# second copy of them, which a sanitizer build would pay for in gigabytes.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# ThreadSanitizer, for the code of ours that shares memory between threads
# (the loop, the blocking pool, the spawner thread). The system's gRPC and
# protobuf are not instrumented, so its reports are to be trusted only in
# tests and benchmarks that do not run them.
if(AGENT_SANITIZE_THREAD)
  if(AGENT_SANITIZE)
    message(FATAL_ERROR "AGENT_SANITIZE_THREAD and AGENT_SANITIZE cannot be combined")
  endif()
  # g++ 12 warns at each std::atomic_thread_fence in the headers we include
  # that TSan does not model fences, and the instrumented code gives it false
  # maybe-uninitialized findings in asio's coroutine frames.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=thread)
endif()

# agent_library(NAME SOURCES ... [DEPS ...]) builds one folder's static library.
# The include root is src/, so code says #include "base/error.h".
function(agent_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# agent_test(NAME SOURCES ... [DEPS ...]) builds one gtest executable and
# registers each test case with ctest. Every suite may record log lines
# (telemetry/capture_sink.h); its main (tests/support/test_main.cc) fails
# skipped tests under AGENT_REQUIRE_PEERS.
function(agent_test name)
  if(NOT AGENT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} agent_test_log_capture agent_test_main GTest::gmock)
  # NO_PRETTY_VALUES: a case's name is its generator's name, never gtest's
  # dump of the parameter's bytes (which differs between runs).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300)
endfunction()
