# Install rules (binaries, man pages, shell completions) and the Debian package through CPack.
include(GNUInstallDirs)

# Man pages and the Debian changelog are installed compressed as Debian's policy wants them,
# with gzip -9n: no name or time in the file, so it is the same every build.
find_program(TOLV_GZIP gzip REQUIRED)
# tolv_gzipped(SOURCE OUTPUT): OUTPUT is SOURCE compressed, made by the build (target ALL).
function(tolv_gzipped source output)
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${TOLV_GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source}
                     COMMENT "Compressing ${name}")
  string(MAKE_C_IDENTIFIER "tolv_gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

install(TARGETS tolv-seed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tolv-memory-service)
  install(TARGETS tolv-memory-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The systemd unit, not enabled by the package, and an example of its environment file. The
  # unit names the binary where it is installed: it is made from its template at install time,
  # for the prefix of that install (/usr/local by cmake --install, /usr in the Debian package,
  # another with --prefix), in a folder of the build tree of that prefix's own.
  install(CODE "
    set(TOLV_MEMORY_SERVICE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${TOLV_MEMORY_SERVICE_BINDIR}\")
      set(TOLV_MEMORY_SERVICE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${TOLV_MEMORY_SERVICE_BINDIR}\")
    endif()
    string(MD5 tolv_unit_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(tolv_unit \"${PROJECT_BINARY_DIR}/systemd/\${tolv_unit_folder}/tolv-memory-service.service\")
    configure_file(\"${PROJECT_SOURCE_DIR}/systemd/tolv-memory-service.service.in\" \"\${tolv_unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"\${tolv_unit}\")
    file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/systemd/\${tolv_unit_folder}\")
  ")
  install(FILES ${PROJECT_SOURCE_DIR}/systemd/tolv-memory-service.env.example
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Its man page names no build setting and is installed as it is checked in.
  set(TOLV_SERVICE_MAN_PAGE ${PROJECT_SOURCE_DIR}/man/tolv-memory-service.8)
  tolv_gzipped(${TOLV_SERVICE_MAN_PAGE} ${PROJECT_BINARY_DIR}/man/tolv-memory-service.8.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/tolv-memory-service.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

if(TARGET tolv)
  install(TARGETS tolv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  tolv_gzipped(${PROJECT_SOURCE_DIR}/man/tolv.1 ${PROJECT_BINARY_DIR}/man/tolv.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/tolv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Claude Code plugin's marketplace: `claude plugin marketplace add` of this folder.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/integrations/claude-code/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tolv-seed/claude-code)
endif()

# The checked-in page names the default service host; a build for another host installs a copy
# that names the configured one.
set(TOLV_SEED_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/tolv-seed.1)
set(TOLV_SEED_MAN_PAGE ${PROJECT_BINARY_DIR}/man/tolv-seed.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLV_SEED_MAN_SOURCE})
file(READ ${TOLV_SEED_MAN_SOURCE} tolv_seed_man_text)
string(REPLACE "tolvane.example" "${TOLV_SEED_SERVICE_HOST}" tolv_seed_man_text "${tolv_seed_man_text}")
set(tolv_seed_man_old "")
if(EXISTS ${TOLV_SEED_MAN_PAGE})
  file(READ ${TOLV_SEED_MAN_PAGE} tolv_seed_man_old)
endif()
if(NOT tolv_seed_man_old STREQUAL tolv_seed_man_text)
  file(WRITE ${TOLV_SEED_MAN_PAGE} "${tolv_seed_man_text}")
endif()
unset(tolv_seed_man_old)
unset(tolv_seed_man_text)
tolv_gzipped(${TOLV_SEED_MAN_PAGE} ${PROJECT_BINARY_DIR}/man/tolv-seed.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/tolv-seed.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completions go where each shell looks for them below the prefix.
set(TOLV_SEED_COMPLETIONS ${PROJECT_SOURCE_DIR}/completions)
install(FILES ${TOLV_SEED_COMPLETIONS}/tolv-seed.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tolv-seed)
install(FILES ${TOLV_SEED_COMPLETIONS}/_tolv-seed
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${TOLV_SEED_COMPLETIONS}/tolv-seed.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The Debian package: `make package` in the build folder, or `cpack -G DEB` there.
set(TOLV_SEED_PACKAGE_MAINTAINER "tolv-seed developers <tolv-seed@tolvane.example>"
    CACHE STRING "Maintainer named in the Debian package")

# The package's revision: its version is the source's and this (a package of a source released
# apart from it, so its changelog is changelog.Debian).
set(TOLV_SEED_PACKAGE_RELEASE 1 CACHE STRING "Revision of the Debian package")
# The copyright file (Debian's machine-readable format) and the changelog, which Debian's policy
# asks of every package, in share/doc/tolv-seed.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
tolv_gzipped(${PROJECT_BINARY_DIR}/debian/changelog.Debian ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolv-seed)
set(CPACK_PACKAGE_VENDOR "tolv-seed developers")
set(CPACK_PACKAGE_CONTACT "${TOLV_SEED_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "seed a memory service with the Markdown notes kept on a workstation")
# One paragraph, wrapped for the package's control file.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "tolv-seed reads the per-project memory files of the Claude Code assistant,\n"
  "plan documents and CLAUDE.md instruction files, splits them into heading\n"
  "sections and stores each section in a remote memory service through its MCP\n"
  "API. A dry run lists what would be stored and contacts nothing.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLV_SEED_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLV_SEED_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl verifies the service against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
include(CPack)

if(TOLV_SEED_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
