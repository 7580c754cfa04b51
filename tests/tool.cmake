# The converter's command line, file handling and end-to-end runs.
add_executable(bmconv_tool_tests
  tool/helpers.cpp
  tool/command_line_test.cpp
  tool/file_names_test.cpp
  tool/replace_file_test.cpp
  tool/bmconv_run_test.cpp
)
target_link_libraries(bmconv_tool_tests PRIVATE bmconv_tool GTest::gtest_main)
target_include_directories(bmconv_tool_tests PRIVATE tool)
target_compile_definitions(bmconv_tool_tests PRIVATE BMCONV_PATH="$<TARGET_FILE:BMCONV>")
add_dependencies(bmconv_tool_tests BMCONV)
gtest_discover_tests(bmconv_tool_tests)
