# Debian packages: `cpack -G DEB` in a configured tree makes tolvane_<version>_<arch>.deb and
# ivlomerge_<version>_<arch>.deb, one per install component (scripts/package does the whole
# job, with Debian's build flags). The copyright files and the changelog are installed only
# into the packages; a plain `cmake --install` leaves them out.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ingest Tools Team <ingest-tools@example.org>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tolvane ivlomerge)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends lists what dpkg-shlibdeps finds the stripped programs linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Directories made while staging would otherwise take their modes from the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The release the packages are built on, as /etc/os-release names it ("Debian GNU/Linux 12
# (bookworm)"): its C library is the oldest they run with (Depends says which), so the last
# line of each description names it.
set(builtOn "an unknown system")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release prettyName REGEX "^PRETTY_NAME=")
  string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" prettyName "${prettyName}")
  if(prettyName)
    set(builtOn "${prettyName}")
  endif()
endif()
set(builtOnLine "Built on ${builtOn}.")

# The first line of a description is the synopsis; CPack indents the rest as Debian wants it.
set(CPACK_DEBIAN_TOLVANE_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_TOLVANE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOLVANE_PACKAGE_RECOMMENDS clamav)
set(CPACK_DEBIAN_TOLVANE_DESCRIPTION "upload post-processor for FTP ingest servers
tolvane files away finished uploads on an ingest server; an FTP server's
upload hook runs it with the paths of the uploaded files. For each path it
checks that the path lies inside the storage tree /home/ftp/storage (also
as the kernel resolves it, so symbolic links cannot lead outside), sets the
mode to 0644 for files and 0755 for folders, optionally has ClamAV's
clamscan check the file and move an infected one into the quarantine,
gives the file a plain ASCII name (accents stripped, other unusual
characters replaced) and moves it from the incoming tree to the same place
in the watch folder, logging each move with a time stamp.

${builtOnLine}")

set(CPACK_DEBIAN_IVLOMERGE_PACKAGE_NAME ivlomerge)
set(CPACK_DEBIAN_IVLOMERGE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_IVLOMERGE_DESCRIPTION "join two ivlo system-monitoring recordings
ivlomerge appends a second recording of the ivlo monitoring data collector
to a first one: the second recording's snapshot stamps are renumbered to
follow the first's, its header lines are dropped and the snapshot count is
updated. The result goes to standard output, or replaces the first file
once it is complete, so a failed or killed run leaves no half-written
recording behind.

${builtOnLine}")

# The changelog's newest entry names the version being packaged; a release that forgets to add
# its entry stops here rather than shipping a changelog that ends one version early.
set(changelog ${CMAKE_CURRENT_LIST_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelogHead LIMIT_COUNT 1)
if(NOT changelogHead MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "${changelog}: the first line is not \"${PROJECT_NAME} (VERSION) ...\"")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${changelog}: the newest entry is for ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry for it")
endif()

# gzip -n leaves out the file name and time stamp, so the same text gives the same bytes.
set(changelogGz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelogGz}
  COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${changelog} VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelogGz})

foreach(package IN ITEMS tolvane ivlomerge)
  set(docDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${package}.copyright DESTINATION ${docDir}
    RENAME copyright COMPONENT ${package} EXCLUDE_FROM_ALL)
  install(FILES ${changelogGz} DESTINATION ${docDir} COMPONENT ${package} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
