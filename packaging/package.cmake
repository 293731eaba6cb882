# The Debian package: `make package` builds build/zavivede_<version>_amd64.deb
# with the agent, its icon at every size of the theme, the menu entry, the
# catalogues of its texts, the manual page in English and in Brazilian
# Portuguese, the copyright file and the changelog.

set(ZV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(ZV_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# Compressed without a time stamp, as Debian wants them.
configure_file(${ZV_PACKAGING_DIR}/changelog.in ${ZV_PACKAGING_OUT}/changelog @ONLY)
foreach(pair "zavivede.1|${ZV_PACKAGING_DIR}/zavivede.1" "zavivede.pt_BR.1|${ZV_PACKAGING_DIR}/zavivede.pt_BR.1"
             "changelog|${ZV_PACKAGING_OUT}/changelog")
  string(REPLACE "|" ";" pair ${pair})
  list(GET pair 0 name)
  list(GET pair 1 source)
  add_custom_command(OUTPUT ${ZV_PACKAGING_OUT}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${ZV_PACKAGING_OUT}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
endforeach()

add_custom_target(zavivede_package_files ALL DEPENDS
  ${ZV_ICON_THEME_PNGS} ${ZV_PACKAGING_OUT}/zavivede.1.gz ${ZV_PACKAGING_OUT}/zavivede.pt_BR.1.gz
  ${ZV_PACKAGING_OUT}/changelog.gz)
add_dependencies(zavivede_package_files zavivede_icon zavivede_catalogues)

# `make package` builds what the package holds; installing never rebuilds the
# whole tree first (tests and benchmarks included).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS zavivede RUNTIME DESTINATION bin)
# The icon theme: the PNG of each size and the drawing itself for any other,
# of the icon and of its attention variant, which the tray names while the
# agent cannot serve.
foreach(size ${ZV_ICON_THEME_SIZES})
  foreach(name zavivede zavivede-attention)
    install(FILES ${ZV_ICON_DIR}/${name}-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
      RENAME ${name}.png)
  endforeach()
endforeach()
install(FILES ${ZV_ICON_SVG} ${ZV_ATTENTION_SVG} DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${ZV_PACKAGING_DIR}/zavivede.desktop DESTINATION share/applications)
# Where the installed agent looks for them: share/locale beside its bin folder.
foreach(language ${ZV_LANGUAGES})
  install(FILES ${ZV_CATALOGUE_DIR}/${language}/LC_MESSAGES/zavivede.mo DESTINATION share/locale/${language}/LC_MESSAGES)
endforeach()
# man finds the Brazilian page for a pt_BR locale, the English one otherwise.
install(FILES ${ZV_PACKAGING_OUT}/zavivede.1.gz DESTINATION share/man/man1)
install(FILES ${ZV_PACKAGING_OUT}/zavivede.pt_BR.1.gz DESTINATION share/man/pt_BR/man1 RENAME zavivede.1.gz)
install(FILES ${ZV_PACKAGING_DIR}/copyright ${ZV_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/zavivede)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zavivede)
set(CPACK_PACKAGE_VERSION ${ZV_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local signing agent for the ZaVivede web applications")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A desktop agent that the ZaVivede web applications call over a local HTTP\n"
  "API on 127.0.0.1. It signs with the certificates of the user's NSS\n"
  "database, drives the issuance of a new certificate at the registration\n"
  "authority and relays business requests. It shows a status icon in the\n"
  "panel and starts at login through an XDG autostart entry.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZaVivede <suporte@zavivede.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZV_PRODUCT_SITE_URL})
# Libraries as the binary needs them; lsof and kill (procps) for the port
# takeover, xdg-open for "Sobre".
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lsof, procps, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# File times from SOURCE_DATE_EPOCH, the last commit's time unless it is set:
# worked out when cpack runs, so that a commit made after configuring counts.
find_package(Git QUIET)
configure_file(${ZV_PACKAGING_DIR}/cpack_options.cmake.in ${ZV_PACKAGING_OUT}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${ZV_PACKAGING_OUT}/cpack_options.cmake)
include(CPack)
