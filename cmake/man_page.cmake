# install_man_page(PAGE COMPONENT): installs the section-1 page PAGE (a file beside the calling
# CMakeLists.txt) compressed, as Debian wants it. gzip -n leaves out the file name and time
# stamp, so the same page gives the same bytes.
function(install_man_page page component)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${component}_man_page ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
