# The installed application and its Debian package (cpack -G DEB, or cpack --preset release):
# the executables, the read-only resources, the menu entry, the icons, the AppStream metainfo,
# the proxy's systemd user unit and the package's documents.
include(GNUInstallDirs)
set(_pkg ${CMAKE_SOURCE_DIR}/resources/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
set(OMBREL_APP_ID org.ombrel.Ombrel)
set(OMBREL_MAINTAINER "Ombrel developers <maintainers@ombrel.org>")

install(TARGETS ombrel ombrel-proxy ombrel-stt ombrel-ner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The private-mode engines, loaded on first use from lib/ombrel beside bin/.
install(TARGETS ombrel-engines LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ombrel)
# is_bundled() recognises the installed layout by share/ombrel beside the executable's folder.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ombrel
  FILES_MATCHING PATTERN "*.json" PATTERN "*.example" PATTERN "appicon.png"
  PATTERN "hicolor" EXCLUDE PATTERN "packaging" EXCLUDE)
# The speech filter's weights and their licence (share/ombrel/vad).
install(FILES ${CMAKE_SOURCE_DIR}/resources/vad/silero_vad_v6.bin ${CMAKE_SOURCE_DIR}/resources/vad/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ombrel/vad)

install(FILES ${_pkg}/${OMBREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The icon theme's PNG sizes are rendered from the scalable drawing by rsvg-convert (Debian
# package librsvg2-bin, which scripts/setup installs): the package is built from its source.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(_icon_svg ${CMAKE_SOURCE_DIR}/resources/icons/hicolor/scalable/apps/ombrel.svg)
set(_icon_pngs)
foreach(size 16 22 24 32 48 64 128 256 512)
  set(_dir ${_gen}/icons/hicolor/${size}x${size}/apps)
  add_custom_command(OUTPUT ${_dir}/ombrel.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${_icon_svg} -o ${_dir}/ombrel.png
    DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _icon_pngs ${_dir}/ombrel.png)
endforeach()
add_custom_target(ombrel_icons ALL DEPENDS ${_icon_pngs})
install(DIRECTORY ${_gen}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${_pkg}/${OMBREL_APP_ID}.metainfo.xml.in ${_gen}/${OMBREL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_gen}/${OMBREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The user unit is found by systemd under <prefix>/lib/systemd/user (not the multiarch libdir).
# It names the executable by its installed path, so it is made when the prefix is known: at
# install time (cpack installs with the package's prefix, /usr).
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${_pkg}/ombrel-proxy.service.in\" \"${_gen}/unit/ombrel-proxy.service\" @ONLY)")
install(FILES ${_gen}/unit/ombrel-proxy.service DESTINATION lib/systemd/user)

# Debian wants a copyright file and a compressed changelog beside the README.
configure_file(${_pkg}/changelog.in ${_gen}/changelog @ONLY)
add_custom_command(OUTPUT ${_gen}/changelog.gz
  COMMAND gzip -9 -n -c ${_gen}/changelog > ${_gen}/changelog.gz
  DEPENDS ${_gen}/changelog VERBATIM)
add_custom_target(ombrel_changelog ALL DEPENDS ${_gen}/changelog.gz)
install(FILES ${_pkg}/copyright ${_gen}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME ombrel)
set(CPACK_PACKAGE_VENDOR "Ombrel")
set(CPACK_PACKAGE_CONTACT "${OMBREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION
  "Hold a key, speak, let go: Ombrel turns what was said into text and\n"
  "pastes it into the focused window. Speech is recognised through\n"
  "ombrel-proxy, a small service run as a systemd user unit, or on this\n"
  "machine in private mode, where names and other identifiers are\n"
  "replaced before any text leaves it.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ombrel_<version>_amd64.deb, the name the update check fetches
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its X11 and Wayland platform plugins, and the HTTP layer libcurl, at run time, where
# dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland, libcurl4 (>= 7.85)")
# Glyphs for every native language name in the menus (Hangul, Burmese, Lao, Tibetan, Indic,
# Khmer ...) and the notices' emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
include(CPack)
