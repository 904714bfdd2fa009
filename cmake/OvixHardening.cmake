# Release and RelWithDebInfo builds are hardened as Debian builds its
# packages: fortified libc calls, stack protector, position-independent
# executables, read-only relocations bound at start-up. Sanitizer and fuzz
# builds are left alone: the sanitizers replace the fortified calls.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

if(NOT OVIX_SANITIZE AND NOT OVIX_FUZZ)
  set(ovix_release_config "$<CONFIG:Release,RelWithDebInfo>")
  add_compile_options(
    "$<${ovix_release_config}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    "$<${ovix_release_config}:-fstack-protector-strong>")
  add_link_options("$<${ovix_release_config}:LINKER:-z,relro,-z,now>")
  unset(ovix_release_config)
endif()

# Debug information names the build directory as "."; an installed file then
# carries no path into the build tree.
add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
