# The .deb, made as Debian's policy asks of a package: the program built
# with the distribution's hardening and stripped of what it does not need,
# a gzipped manual, and the changelog and copyright under its doc folder.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${REAPIT_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libc6, as linked

install(TARGETS reapit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A plain strip keeps the compilers' .comment section, which nothing reads.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/reapit\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Completions for bash, zsh and fish, where each shell looks for those that
# come with a program. zsh has a folder for the system's packages under
# /usr, and another for the rest; which one is known at install time only,
# as CPack installs under /usr whatever the configured prefix.
set(_completions ${PROJECT_SOURCE_DIR}/completions)
install(FILES ${_completions}/reapit.bash RENAME reapit
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_completions}/reapit.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_zsh_folder vendor-completions)
  else()
    set(_zsh_folder site-functions)
  endif()
  file(INSTALL \"${_completions}/_reapit\" DESTINATION
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${_zsh_folder}\")")

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reapit.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence in Debian's machine-readable copyright format: its terms,
# from the grant on, indented by one space, an empty line a lone dot.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _licence)
string(REGEX REPLACE "^.*(Permission is hereby granted)" "\\1"
  _licence "${_licence}")
string(STRIP "${_licence}" _licence)
string(REPLACE "\n\n" "\n.\n" _licence "${_licence}")
string(REPLACE "\n" "\n " REAPIT_LICENCE_TEXT " ${_licence}")
configure_file(copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
              ${CMAKE_CURRENT_BINARY_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
