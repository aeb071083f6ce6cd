# The Windows .zip: a folder that runs where it is unpacked, holding the
# program (linked statically by the toolchain file), how to use it and its
# licence, both with the line ends Notepad expects.
install(TARGETS reapit RUNTIME DESTINATION .)
configure_file(windows-readme.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE
  ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt
              ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win32)

# The version resource that Explorer's Properties and other tools read: it
# is data in the .rsrc section, so it adds no import to the program.
enable_language(RC)
configure_file(reapit.rc.in ${CMAKE_CURRENT_BINARY_DIR}/reapit.rc @ONLY)
add_library(reapit_version OBJECT ${CMAKE_CURRENT_BINARY_DIR}/reapit.rc)
target_link_libraries(reapit PRIVATE reapit_version)
