# An archive of the install tree for systems other than Debian
# (cd build && cpack -G TGZ). The Debian packages are built from debian/
# with debhelper, which writes their shlibs, symbols, Depends and triggers.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ovix27-test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OVIX27 Test developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test program for the OVIX27 measuring module")
set(CPACK_STRIP_FILES ON)
include(CPack)
