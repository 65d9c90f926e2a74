# The Linux package: what `cmake --install` puts under the prefix (/usr in the package) and
# CPack's .deb around it (scripts/package). The Windows installer and the macOS bundle have
# rules of their own.
if(WIN32 OR APPLE)
  return()
endif()
if(LARKWAY_TEST_ENGINE_BUILD)
  message(FATAL_ERROR "a package never accepts the test engine build: LARKWAY_TEST_ENGINE_BUILD=OFF")
endif()

set(LARKWAY_PKG_SOURCE ${CMAKE_SOURCE_DIR}/packaging/linux)
set(LARKWAY_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)

# The changelog's newest entry names the version being packaged; a package whose changelog
# speaks of another version would mislead whoever reads it.
file(STRINGS ${LARKWAY_PKG_SOURCE}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^larkway \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry is not ${PROJECT_VERSION}")
endif()

# Icons drawn by the tray's own Cairo code, at the sizes of the hicolor theme.
add_custom_command(
  OUTPUT ${LARKWAY_PKG_OUT}/icons.stamp
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${LARKWAY_PKG_OUT}/icons
  COMMAND larkway-icons hicolor ${LARKWAY_PKG_OUT}/icons/hicolor
  COMMAND ${CMAKE_COMMAND} -E touch ${LARKWAY_PKG_OUT}/icons.stamp
  DEPENDS larkway-icons
  COMMENT "Drawing the hicolor icons")

# The manual page and the changelog, compressed as Debian wants them: best compression, no
# name or time stamp inside, so the same sources give the same bytes.
configure_file(${LARKWAY_PKG_SOURCE}/larkway.1 ${LARKWAY_PKG_OUT}/larkway.1 @ONLY)
configure_file(${LARKWAY_PKG_SOURCE}/larkway-tray.1 ${LARKWAY_PKG_OUT}/larkway-tray.1 @ONLY)
configure_file(${LARKWAY_PKG_SOURCE}/changelog ${LARKWAY_PKG_OUT}/changelog COPYONLY)
foreach(doc larkway.1 larkway-tray.1 changelog)
  add_custom_command(
    OUTPUT ${LARKWAY_PKG_OUT}/${doc}.gz
    COMMAND gzip -9nkf ${doc}
    DEPENDS ${LARKWAY_PKG_OUT}/${doc}
    WORKING_DIRECTORY ${LARKWAY_PKG_OUT}
    COMMENT "Compressing ${doc}")
endforeach()
add_custom_target(larkway_package_parts ALL
  DEPENDS ${LARKWAY_PKG_OUT}/icons.stamp ${LARKWAY_PKG_OUT}/larkway.1.gz ${LARKWAY_PKG_OUT}/larkway-tray.1.gz
          ${LARKWAY_PKG_OUT}/changelog.gz)

# The layout: the program in bin/, what it reads under share/larkway/ (it looks there from
# its own folder), the menu entry, icons, manual page and documents where desktops and
# Debian's tools look for them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS larkway larkway-tray RUNTIME DESTINATION bin)
# Whole-traffic mode: the helper pkexec starts, and the polkit action that names it.
install(TARGETS larkway-tun-engine RUNTIME DESTINATION lib/larkway)
install(FILES ${LARKWAY_PKG_SOURCE}/org.larkway.tun-engine.policy
        DESTINATION share/polkit-1/actions)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/larkway/web)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/extension/ DESTINATION share/larkway/extension)
install(FILES ${CMAKE_BINARY_DIR}/resources/cacert.pem DESTINATION share/larkway/resources)
install(FILES ${LARKWAY_PKG_SOURCE}/larkway.desktop DESTINATION share/applications)
install(DIRECTORY ${LARKWAY_PKG_OUT}/icons/ DESTINATION share/icons)
install(FILES ${LARKWAY_PKG_OUT}/larkway.1.gz ${LARKWAY_PKG_OUT}/larkway-tray.1.gz DESTINATION share/man/man1)
install(FILES ${LARKWAY_PKG_SOURCE}/copyright ${LARKWAY_PKG_OUT}/changelog.gz
        DESTINATION share/doc/larkway)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "larkway developers <maintainers@users.noreply.c-seed-70f3ea74.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from the program's own links; GNOME's proxy schema is read through
# GSettings, and folders open with xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gsettings-desktop-schemas")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
# The control file's description: CPack writes the summary as the synopsis line and this text,
# which must not repeat it, as the extended description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN через проверенные бесплатные узлы")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "larkway собирает ссылки на бесплатные VPN-узлы (vmess, vless, trojan,
shadowsocks, hysteria2) из открытых списков подписок, проверяет сотни узлов
настоящим трафиком через движок sing-box, выбирает лучшие по стране выхода и
подключается через пул из них, следит за связью, переключается на другой
узел и блокирует трафик, когда ничего не работает.
.
Движок sing-box ставится в папку пользователя при первом запуске (или из уже
скачанного архива: larkway setup --from АРХИВ) и проверяется по суммам SHA-256,
вшитым в программу.")
include(CPack)
