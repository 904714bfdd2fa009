# Install rules of the programs, run at the end of the top-level directory.
# The programs find the installed libraries beside them, in ../lib; when
# installed to /usr they are on the system's library path and carry no run
# path at all.
set(ovix_programs)
foreach(program ovix27-test ovix27-cli)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    list(APPEND ovix_programs ${program})
  endif()
endforeach()
if(TARGET ovix-crate-sim)
  list(APPEND ovix_programs ovix-crate-sim)
endif()
install(TARGETS ${ovix_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    foreach(program ${ovix_programs})
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
    endforeach()
  endif()")

set(ovix_cli_page ${PROJECT_SOURCE_DIR}/cli/ovix27-cli.1)
if(TARGET ovix27-cli AND EXISTS ${ovix_cli_page})
  set(ovix_cli_page_gz ${PROJECT_BINARY_DIR}/packaging/ovix27-cli.1.gz)
  add_custom_command(OUTPUT ${ovix_cli_page_gz}
    COMMAND gzip -9 -n -c ${ovix_cli_page} > ${ovix_cli_page_gz}
    DEPENDS ${ovix_cli_page} VERBATIM)
  add_custom_target(packaging_cli_page ALL DEPENDS ${ovix_cli_page_gz})
  install(FILES ${ovix_cli_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
