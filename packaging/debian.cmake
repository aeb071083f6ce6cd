# The .deb, made as Debian's policy asks of a package: the program built
# with the distribution's hardening and stripped of what it does not need,
# a gzipped manual, and the changelog and copyright under its doc folder.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${REAPIT_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libc6 and libstdc++6, as linked
set(CPACK_PACKAGE_DESCRIPTION
  "reapit deletes a list of files in one directory. Those it cannot delete
at once it tries again each time something changes in the directory tree,
until all are gone or a time budget runs out; then it prints the paths it
gave up on. It never polls: between passes it sleeps on an inotify watch.")

# The hardening flags Debian builds its packages with, every one of them
# (bindnow included), wherever dpkg-buildflags is there to give them. A
# debug build goes without: fortification needs optimisation, and warns
# without it.
find_program(REAPIT_DPKG_BUILDFLAGS dpkg-buildflags)
if(REAPIT_DPKG_BUILDFLAGS AND NOT REAPIT_FUZZ)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${REAPIT_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_flags_${kind} UNIX_COMMAND "${_flags}")
  endforeach()
  set(_optimised "$<NOT:$<CONFIG:Debug>>")
  foreach(target reapit reapit_core reapit_platform)
    target_compile_options(${target} PRIVATE
      "$<${_optimised}:${_flags_CPPFLAGS};${_flags_CXXFLAGS}>")
  endforeach()
  target_link_options(reapit PRIVATE "$<${_optimised}:${_flags_LDFLAGS}>")
endif()

# The folders' paths kept out of the program: its debug information names
# them, and its build ID is a hash of it all, stripped or not. So two
# builds of the same sources in other folders, with the same
# SOURCE_DATE_EPOCH, give the same package. The build folder comes last, as
# the last map that matches wins, and it may lie inside the sources.
foreach(target reapit reapit_core reapit_platform)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endforeach()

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

# Compressed as Debian wants them: the most, and with no time stamp inside,
# so that the same sources give the same package.
function(reapit_gzip source gzipped)
  execute_process(COMMAND gzip -9 -n -c ${source}
    OUTPUT_FILE ${gzipped} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The changelog, from NEWS; the manual is dated as the release it comes with.
include(news.cmake)
reapit_changelog_from_news(${PROJECT_SOURCE_DIR}/NEWS "${REAPIT_CONTACT}"
  ${CMAKE_CURRENT_BINARY_DIR}/changelog REAPIT_RELEASE_DATE)
reapit_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog
  ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

configure_file(${PROJECT_SOURCE_DIR}/docs/reapit.1
  ${CMAKE_CURRENT_BINARY_DIR}/reapit.1 @ONLY)
reapit_gzip(${CMAKE_CURRENT_BINARY_DIR}/reapit.1
  ${CMAKE_CURRENT_BINARY_DIR}/reapit.1.gz)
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
