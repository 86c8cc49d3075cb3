# The Debian package (cpack -G DEB in a release build; packaging/build-deb
# does it all): the program in /usr/bin, the plug-in and the detector it
# stands on in /usr/lib/varnock, the example PBX (its scripts and
# softphone page become the service's lua/ and www/ at first install; the
# command that adds its users, what its first start makes, its voice bot),
# the systemd units and a logrotate rule.
# The maintainer scripts in packaging/deb add the varnock user and
# /var/lib/varnock, and take them away again on purge.

set(VARNOCK_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/lua/
	DESTINATION share/varnock/lua)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/www/
	DESTINATION share/varnock/www)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/prepare
	DESTINATION share/varnock)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/bot/voicebot.py
	DESTINATION share/varnock/bot)
install(PROGRAMS ${VARNOCK_PKG_DIR}/varnock-adduser DESTINATION sbin)
install(FILES ${VARNOCK_PKG_DIR}/varnock.service
	${VARNOCK_PKG_DIR}/varnock-bot.service
	DESTINATION lib/systemd/system)
install(FILES ${VARNOCK_PKG_DIR}/varnock.logrotate
	DESTINATION /etc/logrotate.d RENAME varnock)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
	${PROJECT_SOURCE_DIR}/docs/service.md
	DESTINATION share/doc/varnock)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Varnock developers <varnock@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programmable SIP softswitch")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
	"Varnock registers SIP users and trunks, receives and places calls, "
	"carries their audio and hands every decision about a call to Lua "
	"scripts. It runs as the varnock service in /var/lib/varnock.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The two libraries built here are found through the run paths.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
	${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The example's prompts (made at the first start) and its voice bot.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "espeak-ng, sox")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
	"python3-websockets, python3-pocketsphinx, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
	${VARNOCK_PKG_DIR}/deb/postinst
	${VARNOCK_PKG_DIR}/deb/prerm
	${VARNOCK_PKG_DIR}/deb/postrm
	${VARNOCK_PKG_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
