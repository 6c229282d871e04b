# Translation catalogues (GNU gettext).
#
# pellix_locale(<Domain> [TARGET <target>])
# Compiles every locale/<Domain>/<lang>.po with msgfmt into
# ${CMAKE_BINARY_DIR}/bin/locale/<lang>/LC_MESSAGES/<Domain>.mo, beside the executables, where
# the programs find them; installs them under share/locale. With TARGET, building that target
# builds the catalogues too. Without msgfmt the catalogues are skipped (English texts only).
#
# Every domain also gets a probe catalogue, built the same way into the same place but only for
# the tests (target `pellix_probe_catalogues`): language "qaa" (a code reserved for local use),
# the entry "Text domain probe" and each of PROBE_TEXTS, every one translated as
# "<English>: <Domain>". Only `cmake --install <build> --component PellixTestCatalogues` installs
# them. The domains are listed in the global property PELLIX_TEXT_DOMAINS.
#
# Use from a module's CMakeLists.txt:
#   include(${PROJECT_SOURCE_DIR}/cmake/PellixLocale.cmake)
#   pellix_locale(Rundle_CANCore TARGET CANCore [PROBE_TEXTS <English text>...])
include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(PELLIX_MSGFMT msgfmt)
if(PELLIX_MSGFMT AND NOT TARGET pellix_probe_catalogues)
  add_custom_target(pellix_probe_catalogues)
endif()

# Adds the command that compiles `po` into the build's catalogue folder; its output in `out_var`.
function(pellix_compile_catalogue domain lang po out_var)
  set(dir ${CMAKE_BINARY_DIR}/bin/locale/${lang}/LC_MESSAGES)
  set(mo ${dir}/${domain}.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${PELLIX_MSGFMT} --check-format --check-header -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling ${domain} catalogue for ${lang}"
    VERBATIM)
  set(${out_var} ${mo} PARENT_SCOPE)
endfunction()

function(pellix_locale domain)
  cmake_parse_arguments(ARG "" "TARGET" "PROBE_TEXTS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY PELLIX_TEXT_DOMAINS ${domain})
  file(GLOB po_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/locale/${domain}/*.po)
  if(NOT PELLIX_MSGFMT)
    if(po_files)
      message(WARNING "msgfmt not found: the ${domain} catalogues are not built")
    endif()
    return()
  endif()

  # Written only when its text changed, so that configuring again compiles nothing again.
  set(probe_po ${CMAKE_BINARY_DIR}/locale-probe/${domain}.po)
  string(CONCAT probe_text
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Project-Id-Version: ${domain} probe\\n\"\n"
    "\"PO-Revision-Date: 2000-01-01 00:00+0000\\n\"\n"
    "\"Last-Translator: none\\n\"\n"
    "\"Language-Team: none\\n\"\n"
    "\"Language: qaa\\n\"\n"
    "\"MIME-Version: 1.0\\n\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\"Content-Transfer-Encoding: 8bit\\n\"\n")
  foreach(english "Text domain probe" ${ARG_PROBE_TEXTS})
    string(REPLACE "\\" "\\\\" quoted "${english}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND probe_text "\nmsgid \"${quoted}\"\nmsgstr \"${quoted}: ${domain}\"\n")
  endforeach()
  set(written "")
  if(EXISTS ${probe_po})
    file(READ ${probe_po} written)
  endif()
  if(NOT written STREQUAL probe_text)
    file(WRITE ${probe_po} "${probe_text}")
  endif()
  pellix_compile_catalogue(${domain} qaa ${probe_po} probe_mo)
  install(FILES ${probe_mo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/locale/qaa/LC_MESSAGES
          COMPONENT PellixTestCatalogues EXCLUDE_FROM_ALL)
  add_custom_target(locale_probe_${domain} DEPENDS ${probe_mo})
  add_dependencies(pellix_probe_catalogues locale_probe_${domain})

  if(NOT po_files)
    return()
  endif()
  set(outputs "")
  foreach(po ${po_files})
    get_filename_component(lang ${po} NAME_WE)
    pellix_compile_catalogue(${domain} ${lang} ${po} mo)
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/locale/${lang}/LC_MESSAGES OPTIONAL)
    list(APPEND outputs ${mo})
  endforeach()
  add_custom_target(locale_${domain} ALL DEPENDS ${outputs})
  if(ARG_TARGET)
    add_dependencies(${ARG_TARGET} locale_${domain})
  endif()
endfunction()
