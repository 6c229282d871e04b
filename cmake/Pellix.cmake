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
#              [WRAPPER <command>...])
# One GoogleTest executable from every .cpp in the calling directory, registered with CTest.
# LABELS: unit, integration, slow, tsan (run by `make tsan`), umockdev, ui.
function(pellix_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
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
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" ENVIRONMENT \"${env}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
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
