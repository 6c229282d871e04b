# Translation catalogues (GNU gettext).
#
# pellix_locale(<Domain> [TARGET <target>])
# Compiles every locale/<Domain>/<lang>.po with msgfmt into
# ${CMAKE_BINARY_DIR}/bin/locale/<lang>/LC_MESSAGES/<Domain>.mo, beside the executables, where
# the programs find them; installs them under share/locale. With TARGET, building that target
# builds the catalogues too. Without msgfmt the catalogues are skipped (English texts only).
#
# Use from a module's CMakeLists.txt:
#   include(${PROJECT_SOURCE_DIR}/cmake/PellixLocale.cmake)
#   pellix_locale(Rundle_CANCore TARGET CANCore)
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(PELLIX_MSGFMT msgfmt)

function(pellix_locale domain)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  file(GLOB po_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/locale/${domain}/*.po)
  if(NOT po_files)
    return()
  endif()
  if(NOT PELLIX_MSGFMT)
    message(WARNING "msgfmt not found: the ${domain} catalogues are not built")
    return()
  endif()
  set(outputs "")
  foreach(po ${po_files})
    get_filename_component(lang ${po} NAME_WE)
    set(dir ${CMAKE_BINARY_DIR}/bin/locale/${lang}/LC_MESSAGES)
    set(mo ${dir}/${domain}.mo)
    add_custom_command(
      OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${PELLIX_MSGFMT} --check-format --check-header -o ${mo} ${po}
      DEPENDS ${po}
      COMMENT "Compiling ${domain} catalogue for ${lang}"
      VERBATIM)
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/locale/${lang}/LC_MESSAGES OPTIONAL)
    list(APPEND outputs ${mo})
  endforeach()
  add_custom_target(locale_${domain} ALL DEPENDS ${outputs})
  if(ARG_TARGET)
    add_dependencies(${ARG_TARGET} locale_${domain})
  endif()
endfunction()
