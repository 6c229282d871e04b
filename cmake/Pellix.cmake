# Helpers shared by every module's CMakeLists.txt.
include(GNUInstallDirs)

# pellix_module(<name> [DEPS <target>...])
# A static library from every .cpp in the calling directory (and its subdirectories), with the
# package's Sources/ folder on the include path, so headers are included as "Module/Header.h".
# Installed (see PellixKitPackage.cmake), the headers live in include/PellixKit/<Module>/.
function(pellix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/..>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/PellixKit>)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/..>
                                                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/PellixKit>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# pellix_tests(<name> [LIBS <target>...] [LABELS <label>...] [ENVIRONMENT VAR=value...]
#              [WRAPPER <command>...] [RESOURCE_LOCK <name>])
# One GoogleTest executable from every .cpp in the calling directory, registered with CTest.
# LABELS: unit, integration, slow, tsan (run by `make tsan`), umockdev, ui. RESOURCE_LOCK: the
# suite's tests never run at the same time as another test holding that lock.
function(pellix_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  pellix_test_pch(${name} ${ARG_LIBS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(env "LC_ALL=C.UTF-8" ${ARG_ENVIRONMENT})
  if(ARG_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS)
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES; set them on the
  # discovered tests from an include file that CTest reads after the discovery.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" ENVIRONMENT \"${env}\"\n"
    "                      RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# Third-party and standard headers that most sources parse: the standard library and Asio (through
# the concurrency and broker headers), and GoogleTest in the suites. They are compiled once per
# build into precompiled headers that every suite (and the Asio-heavy modules) reuse, instead of
# being parsed again in each source file.
set(PELLIX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <stop_token> <string> <string_view> <thread> <variant> <vector>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/dispatch.hpp>
  <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>)

# pellix_links(<out> <regex> <target>...)
# Whether one of the given targets, or a library they link (directly or further down), has a name
# matching the regular expression.
function(pellix_links out regex)
  set(pending ${ARGN})
  set(seen "")
  set(result FALSE)
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "${regex}")
      set(result TRUE)
      break()
    endif()
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${item} LINK_LIBRARIES)
      if(deps)
        list(APPEND pending ${deps})
      endif()
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# pellix_pch_donor(<name> <headers> <linked target>...)
# An object library that only makes a precompiled header of the given headers, compiled with the
# compile definitions and options of the targets it links, for other targets to reuse.
function(pellix_pch_donor name headers)
  if(TARGET ${name})
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Only the precompiled header of this target is used.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fPIC)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${${headers}})
endfunction()

# pellix_test_pch(<suite> <linked target>...)
# Gives a suite the shared precompiled header. gcc takes a precompiled header only from a compile
# with the same options and refuses it loudly otherwise (-Winvalid-pch, an error here). Every suite
# and the header are compiled as position-independent code, as Qt requires, so a suite fits the
# header whichever libraries it links. Qt's headers stay out of it: their keyword macros (slots,
# signals, emit) would reach sources that include them only after names of their own.
function(pellix_test_pch name)
  target_compile_options(${name} PRIVATE -fPIC)
  target_link_libraries(${name} PRIVATE asio)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(PELLIX_TEST_PCH_HEADERS <gtest/gtest.h> ${PELLIX_PCH_HEADERS})
  pellix_pch_donor(pellix_test_pch PELLIX_TEST_PCH_HEADERS GTest::gtest asio)
  target_precompile_headers(${name} REUSE_FROM pellix_test_pch)
endfunction()

# pellix_modules_pch(<module>...)
# Gives the named module libraries (those that use Asio and not Qt) the shared precompiled header
# of the modules. Worth it only where nearly every source parses Asio's coroutine headers anyway:
# loading the header costs a few seconds per source, more than a small source spends on its own
# includes.
function(pellix_modules_pch)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(target ${ARGN})
    pellix_links(uses_asio "^asio$" ${target})
    if(NOT uses_asio)
      continue()
    endif()
    pellix_links(qt "^Qt6::" ${target})
    if(NOT qt)
      pellix_pch_donor(pellix_module_pch PELLIX_PCH_HEADERS asio)
      target_precompile_headers(${target} REUSE_FROM pellix_module_pch)
    endif()
  endforeach()
endfunction()

# pellix_fuzz_target(<name> SOURCE <file> [LIBS <target>...] [CORPUS <dir>])
# With PELLIX_FUZZ (clang): a libFuzzer executable. Otherwise the same entry point linked to a
# small driver that replays every file of the seed corpus once, registered as a test, so the
# corpus runs in every build (and under the sanitizers).
function(pellix_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(PELLIX_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY PELLIX_FUZZ_TARGETS "${name}|${ARG_CORPUS}")
  else()
    add_executable(${name}_replay ${ARG_SOURCE} ${PELLIX_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME fuzz.${name}.corpus COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(fuzz.${name}.corpus PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()

# pellix_benchmark(<name> SOURCES <file>... [LIBS <target>...])
function(pellix_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY PELLIX_BENCHMARKS ${name})
endfunction()
