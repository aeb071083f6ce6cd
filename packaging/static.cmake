# The static program (REAPIT_STATIC), packed twice from one build:
#   - reapit-VERSION-ARCH-linux.tar.gz (the target `archive`, made by
#     static_archive.sh with GNU tar, which sorts its names), a folder
#     holding README, LICENSE and NEWS beside bin/ and share/, laid out as a
#     prefix, so that bin and share copied into /usr/local or ~/.local put
#     each file where it is looked for;
#   - on x86-64, an .rpm (cpack) installing the same files under /usr, for
#     Fedora, RHEL and openSUSE: with no shared library, it needs none of
#     theirs.
# What the two share is the component `program`; `archive` and `rpm` hold
# the files placed apart. A plain `cmake --install` installs `program` and
# `rpm`: a prefix like the .rpm's.
add_custom_target(archive
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/static_archive.sh
          ${PROJECT_BINARY_DIR} ${REAPIT_ARCHIVE_NAME}
          ${PROJECT_BINARY_DIR}/packages
  DEPENDS reapit
  COMMENT "Packing ${REAPIT_ARCHIVE_NAME}.tar.gz"
  VERBATIM)
set(CPACK_GENERATOR RPM)
set(CPACK_INSTALL_CMAKE_PROJECTS
  ${PROJECT_BINARY_DIR} reapit program /
  ${PROJECT_BINARY_DIR} reapit rpm /)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Capitalised, as rpm's summaries are.
set(CPACK_RPM_PACKAGE_SUMMARY
  "Delete files in a directory, retrying each time the tree changes")
# Linked statically, the program needs nothing of the system it lands on.
set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The folders it shares with other packages are theirs, not its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/fish /usr/share/fish/vendor_completions.d
  /usr/share/zsh /usr/share/zsh/site-functions
  /usr/share/licenses /usr/share/man /usr/share/man/man1)
set(CPACK_RPM_USER_FILELIST
  "%license /usr/share/licenses/reapit/LICENSE"
  "%doc /usr/share/doc/reapit/NEWS")
# The same sources and SOURCE_DATE_EPOCH give the same .rpm: its build time
# and its files' times are that epoch, the build host a fixed word, and
# nothing of the build tree is recorded.
set(CPACK_RPM_SPEC_MORE_DEFINE
"%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define source_date_epoch_from_changelog 0
%define _build_id_links none
%define debug_package %{nil}
%define packager ${REAPIT_CONTACT}")
reapit_rpm_changelog_from_news(${PROJECT_SOURCE_DIR}/NEWS "${REAPIT_CONTACT}"
  ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)

install(TARGETS reapit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT program)
# A plain strip keeps the compilers' .comment section, which nothing reads.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/reapit\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT program)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reapit.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# Completions where each shell looks under a prefix: /usr on the
# distributions the .rpm is for, and /usr/local or ~/.local for the archive
# (zsh reads the latter once added to its fpath, as the README says).
set(_completions ${PROJECT_SOURCE_DIR}/completions)
install(FILES ${_completions}/reapit.bash RENAME reapit
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT program)
install(FILES ${_completions}/reapit.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  COMPONENT program)
install(FILES ${_completions}/_reapit
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT program)

configure_file(static-readme.txt ${CMAKE_CURRENT_BINARY_DIR}/README @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/NEWS
  DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/reapit COMPONENT rpm)
install(FILES ${PROJECT_SOURCE_DIR}/NEWS
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT rpm)

# rpm only lowers later times to SOURCE_DATE_EPOCH, so files copied from
# the sources would keep the checkout's: each file the .rpm holds gets that
# epoch's time, whoever checked the sources out when.
set(_rpm_files ${CMAKE_INSTALL_BINDIR}/reapit
  ${CMAKE_INSTALL_MANDIR}/man1/reapit.1.gz
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions/reapit
  ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d/reapit.fish
  ${CMAKE_INSTALL_DATADIR}/zsh/site-functions/_reapit
  ${CMAKE_INSTALL_DATADIR}/licenses/reapit/LICENSE
  ${CMAKE_INSTALL_DOCDIR}/NEWS)
install(CODE "
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    foreach(file ${_rpm_files})
      execute_process(COMMAND touch -h -d @\$ENV{SOURCE_DATE_EPOCH}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT rpm)
