# What every Linux build shares, whatever it is packed into: the program's
# hardening and reproducibility flags, and the manual with its date.

# The hardening flags Debian builds its packages with, every one of them
# (bindnow included), wherever dpkg-buildflags is there to give them. A
# debug build goes without: fortification needs optimisation, and warns
# without it. A cross build asks for those of its target
# (REAPIT_DEB_HOST_ARCH, set by its toolchain file).
find_program(REAPIT_DPKG_BUILDFLAGS dpkg-buildflags)
set(_host_arch)
if(REAPIT_DEB_HOST_ARCH)
  set(_host_arch DEB_HOST_ARCH=${REAPIT_DEB_HOST_ARCH})
endif()
if(REAPIT_DPKG_BUILDFLAGS AND NOT REAPIT_FUZZ)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_host_arch}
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

# The C++ runtime is linked in, the C library stays shared: loading and
# relocating libstdc++ as a shared library took two of the five
# milliseconds of CPU a start cost, for the few of its functions the
# program calls. Not in a debug build, whose sanitizers bring a runtime of
# their own to stand in for parts of it, nor in a fuzzing one; nor in the
# static program, which has it already, and which these options beside
# -static-pie left crashing at its start.
if(NOT REAPIT_FUZZ AND NOT REAPIT_STATIC)
  target_link_options(reapit PRIVATE
    "$<$<NOT:$<CONFIG:Debug>>:-static-libstdc++;-static-libgcc>")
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
