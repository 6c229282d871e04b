# The client library and the bus picker kit as an installed package for client programs:
# static libraries (with every library of this project they use), their headers, a CMake
# package (`find_package(PellixKit)`: PellixKit::PellixClient, PellixKit::PellixUI) and a
# pkg-config file for the client library (`pellix-client`). All of it is the install component
# "Development".
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries a client program links, each followed by what it needs, in link order. The
# picker kit is exported on its own, so that the client library needs no Qt.
set(PELLIX_KIT_CLIENT_LIBRARIES PellixClient PellixProtocol CANCore Concurrency)
set(PELLIX_KIT_LIBRARIES PellixUI ${PELLIX_KIT_CLIENT_LIBRARIES})
foreach(library ${PELLIX_KIT_LIBRARIES})
  target_compile_features(${library} PUBLIC cxx_std_20)
endforeach()

set(PELLIX_KIT_LIBDIR ${CMAKE_INSTALL_LIBDIR}/PellixKit)
set(PELLIX_KIT_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/PellixKit)
set(PELLIX_KIT_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/PellixKit)

# Asio is header-only: the package finds it again where the client program is built, and keeps
# the compile definitions every unit that includes it must share.
install(TARGETS asio ${PELLIX_KIT_CLIENT_LIBRARIES} EXPORT PellixKitClientTargets
        ARCHIVE DESTINATION ${PELLIX_KIT_LIBDIR} COMPONENT Development)
install(TARGETS PellixUI EXPORT PellixKitUITargets ARCHIVE DESTINATION ${PELLIX_KIT_LIBDIR} COMPONENT Development)
foreach(library ${PELLIX_KIT_LIBRARIES})
  get_target_property(dir ${library} SOURCE_DIR)
  get_filename_component(module ${dir} NAME)
  install(DIRECTORY ${dir}/ DESTINATION ${PELLIX_KIT_INCLUDEDIR}/${module} COMPONENT Development
          FILES_MATCHING PATTERN "*.h")
endforeach()
foreach(set PellixKitClientTargets PellixKitUITargets)
  install(EXPORT ${set} NAMESPACE PellixKit:: DESTINATION ${PELLIX_KIT_CMAKEDIR} COMPONENT Development)
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/PellixKitConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/PellixKitConfig.cmake
                              INSTALL_DESTINATION ${PELLIX_KIT_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/PellixKitConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/PellixKitConfig.cmake ${CMAKE_BINARY_DIR}/package/PellixKitConfigVersion.cmake
        DESTINATION ${PELLIX_KIT_CMAKEDIR} COMPONENT Development)

# pkg-config: paths relative to the file itself, so that a prefix given at install time counts.
file(RELATIVE_PATH PELLIX_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PELLIX_PC_PREFIX "${PELLIX_PC_PREFIX}")
set(PELLIX_PC_ASIO_CFLAGS "")
if(NOT ASIO_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  set(PELLIX_PC_ASIO_CFLAGS " -I${ASIO_INCLUDE_DIR}")
endif()
set(asio_definitions ${PELLIX_ASIO_DEFINITIONS} ${PELLIX_ASIO_COROUTINE_DEFINITIONS})
list(TRANSFORM asio_definitions PREPEND "-D")
list(JOIN asio_definitions " " PELLIX_PC_ASIO_DEFINITIONS)
set(PELLIX_PC_DL "")
foreach(library ${CMAKE_DL_LIBS})
  string(APPEND PELLIX_PC_DL " -l${library}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/pellix-client.pc.in ${CMAKE_BINARY_DIR}/package/pellix-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/pellix-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
