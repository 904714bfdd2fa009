# One Debian package, ovix27-test: the program, both libraries it runs with,
# the crate server simulator and what builds against the libraries. They are
# made and versioned together and only work as a set against this
# simulator's wire, so one package keeps them from drifting apart.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovix27-test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OVIX27 Test developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test program for the OVIX27 measuring module")
set(CPACK_PACKAGE_DESCRIPTION "\
OVIX27 Test finds the crates a crate server knows and the slots that hold
an OVIX27 measuring module, sets up a measurement of up to 16 logical
channels (voltage or resistance, three ranges) and the thermometer, and
shows the values of every block while the measurement runs.
The package also holds the crate library and the module library the
program talks to the crate server with, their headers, CMake and
pkg-config files, and ovix-crate-sim, a crate server with simulated
modules for trying the program without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install step then sees /usr as its prefix and leaves out run paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "OVIX27 Test developers <ovix27-test@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The dynamic linker's cache is rebuilt through dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
