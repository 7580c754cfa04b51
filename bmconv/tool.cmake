# The BMCONV command: command line, file names, safe replacement of targets.
# Everything but main() is a library of its own, so the tests can call it.
add_library(bmconv_tool STATIC
  command_line.cpp
  convert_files.cpp
  file_names.cpp
  replace_file.cpp
)
target_link_libraries(bmconv_tool PUBLIC bmconv_formats)

add_executable(BMCONV main.cpp)
target_link_libraries(BMCONV PRIVATE bmconv_tool)
target_link_options(BMCONV PRIVATE ${program_link_options})

install(TARGETS BMCONV RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install_lowercase_link(BMCONV)
install(FILES ${PROJECT_SOURCE_DIR}/man/bmconv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
