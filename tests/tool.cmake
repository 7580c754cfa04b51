# The converter's command line, file handling and end-to-end runs.
add_library(bmconv_tool_test_helpers STATIC tool/helpers.cpp)
target_include_directories(bmconv_tool_test_helpers PUBLIC tool)
target_link_libraries(bmconv_tool_test_helpers PUBLIC test_support PRIVATE project_warnings)

add_executable(bmconv_tool_tests
  tool/command_line_test.cpp
  tool/file_names_test.cpp
  tool/replace_file_test.cpp
  tool/bmconv_run_test.cpp
)
target_link_libraries(bmconv_tool_tests PRIVATE
  bmconv_tool bmconv_tool_test_helpers GTest::gtest_main)
target_compile_definitions(bmconv_tool_tests PRIVATE BMCONV_PATH="$<TARGET_FILE:BMCONV>")
add_dependencies(bmconv_tool_tests BMCONV)
gtest_discover_tests(bmconv_tool_tests TEST_PREFIX "bmconv.")

# The five programs driving the real BMCONV through /bin/sh.
add_executable(bmconv_programs_tests tool/programs_with_bmconv_test.cpp)
target_link_libraries(bmconv_programs_tests PRIVATE bmconv_tool_test_helpers GTest::gtest_main)
target_compile_definitions(bmconv_programs_tests PRIVATE
  BMCONV_DIR="$<TARGET_FILE_DIR:BMCONV>"
  PROGRAMS_DIR="$<TARGET_FILE_DIR:TINTLO>")
add_dependencies(bmconv_programs_tests BMCONV TINTLO TINTMID GREYLVL TINTHI PLAINCV)
gtest_discover_tests(bmconv_programs_tests TEST_PREFIX "bmconv.")
