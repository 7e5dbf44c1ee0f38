# Shared compile settings and the two helpers every package uses.

add_library(tovra_options INTERFACE)
target_compile_options(tovra_options INTERFACE -Wall -Wextra -Wpedantic -Werror -Wshadow
                                               -Wnon-virtual-dtor -Wold-style-cast)
# Line tables rather than full debug information: stack traces, sanitizer reports and profiles
# keep their files and lines, and compiling takes about a quarter less time.
target_compile_options(tovra_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
# LLVM's linker: a sanitized test binary links in a quarter of the time GNU ld takes, and links
# end every build, often one at a time.
find_program(TOVRA_LLD ld.lld)
if(TOVRA_LLD)
  target_link_options(tovra_options INTERFACE -fuse-ld=lld)
endif()
target_compile_definitions(tovra_options INTERFACE BOOST_ASIO_NO_DEPRECATED
                                                   BOOST_ASIO_SEPARATE_COMPILATION
                                                   BOOST_BEAST_SEPARATE_COMPILATION)

if(TOVRA_SANITIZE STREQUAL "address")
  target_compile_options(tovra_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                 -fno-omit-frame-pointer)
  target_link_options(tovra_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TOVRA_SANITIZE STREQUAL "thread")
  # GCC 12 warns that TSan cannot see the fences inside Asio; the warning is not ours to fix.
  target_compile_options(tovra_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tovra_options INTERFACE -fsanitize=thread)
elseif(NOT TOVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVRA_SANITIZE must be '', 'address' or 'thread'")
endif()

# Fuzzing (clang only): every library gets libFuzzer's coverage hooks and ASan+UBSan; the fuzz/
# targets link libFuzzer itself. Kept apart from TOVRA_SANITIZE so the GCC trees never see it.
option(TOVRA_FUZZ "Instrument for libFuzzer and build the fuzz/ targets (clang)" OFF)
if(TOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "TOVRA_FUZZ needs clang 16 or later (CXX=clang++-16)")
  endif()
  if(NOT TOVRA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TOVRA_FUZZ brings its own sanitizers; leave TOVRA_SANITIZE empty")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L; clang 16 does
  # everything that needs (conditionally trivial special members) but still says 201907L.
  target_compile_options(tovra_options INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
  target_compile_options(tovra_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                 -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tovra_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Compiles the sources of a library in groups, one compiler run per group: most of a source's
# time goes to the Asio, Beast, JSON and fmt code it shares with the others, and a group
# compiles that once. Halves a cold build of the program on two cores.
function(tovra_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# tovra_package(<name> SOURCES ... DEPS ...): a static library for one src/ package.
# The target is named after the package path with '/' replaced by '_'.
function(tovra_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tovra_unity_build(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tovra_options ${ARG_DEPS})
endfunction()

# tovra_test(<name> SOURCES ... DEPS ...): one GoogleTest binary registered with ctest.
function(tovra_test name)
  cmake_parse_arguments(ARG "NETNS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tovra_unity_build(${name})
  if(ARG_NETNS)
    # Each test in a network namespace of its own: the fixed ports stay free for every test.
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/in_netns.sh)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tovra_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # Without the parameter's bytes in the names: they hold addresses, so every build renamed the
  # tests and ctest could not reuse their measured times to start the long ones first.
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
