# The Debian package: cmake --build build --target package (or scripts/package.sh) writes
# quarvel_<version>_<arch>.deb into the build folder, from the tree's own install rules.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VENDOR ZELMARK)
set(CPACK_PACKAGE_VERSION ${QUARVEL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy the messages of IMAP mailboxes into .eml files")
set(CPACK_PACKAGE_DESCRIPTION
    "Quarvel copies the messages of IMAP mailboxes into local .eml files, one
file per message and one folder per mailbox, exactly as the server sent them,
and never replaces a file. The window program guesses the server settings
from an e-mail address and lists every folder with its message count;
quarvel-cli runs the same download from a terminal or a scheduled job.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)   # the debugging information stays in the build tree

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)   # quarvel_2.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUARVEL_MAKER_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see it: Qt's SVG plugin draws every icon.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
