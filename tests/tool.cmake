# The converter's command line, file handling and end-to-end runs.
add_library(bmconv_tool_test_helpers STATIC tool/helpers.cpp)
add_platform_sources(bmconv_tool_test_helpers tool/helpers)
target_include_directories(bmconv_tool_test_helpers PUBLIC tool)
target_link_libraries(bmconv_tool_test_helpers PUBLIC test_support PRIVATE project_warnings)

# What names, temporaries and signals do on POSIX systems; the parts of it
# that Windows has, and its own, in the Windows file.
if(WIN32)
  set(file_system_tests tool/windows_file_system_test.cpp)
else()
  set(file_system_tests tool/file_names_test.cpp tool/replace_file_test.cpp)
endif()
add_executable(bmconv_tool_tests
  tool/command_line_test.cpp
  ${file_system_tests}
  tool/bmconv_run_test.cpp
  tool/workflow_test.cpp
)
target_link_libraries(bmconv_tool_tests PRIVATE
  bmconv_tool bmconv_tool_test_helpers GTest::gtest_main)
target_compile_definitions(bmconv_tool_tests PRIVATE BMCONV_PATH="$<TARGET_FILE:BMCONV>"
  C_COMPILER="${CMAKE_C_COMPILER}" CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  COMPLETION_PATH="${PROJECT_SOURCE_DIR}/completion/bmconv")
if(NOT BMCONV_SANITIZE STREQUAL "")
  target_compile_definitions(bmconv_tool_tests PRIVATE BMCONV_SANITIZED)
endif()
add_dependencies(bmconv_tool_tests BMCONV)
gtest_discover_tests(bmconv_tool_tests TEST_PREFIX "bmconv.")

# Runs of BMCONV with a fault injected at one exact moment (through a library
# loaded with LD_PRELOAD), and as an ordinary user: POSIX only. The installed
# BMCONV may be linked statically, which LD_PRELOAD cannot reach, so the
# faults go into a dynamically linked BMCONV of the same sources.
if(NOT WIN32)
  add_library(fault_injection MODULE tool/fault_injection.cpp)
  target_link_libraries(fault_injection PRIVATE ${CMAKE_DL_LIBS})
  add_executable(bmconv_dynamic ${PROJECT_SOURCE_DIR}/bmconv/main.cpp)
  target_link_libraries(bmconv_dynamic PRIVATE bmconv_tool project_warnings)
  set_target_properties(bmconv_dynamic PROPERTIES
    OUTPUT_NAME BMCONV RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dynamic)
  add_executable(bmconv_safety_tests tool/safety_test.cpp)
  target_link_libraries(bmconv_safety_tests PRIVATE bmconv_tool_test_helpers GTest::gtest_main)
  target_compile_definitions(bmconv_safety_tests PRIVATE
    BMCONV_PATH="$<TARGET_FILE:BMCONV>"
    DYNAMIC_BMCONV_PATH="$<TARGET_FILE:bmconv_dynamic>"
    FAULT_INJECTION_PATH="$<TARGET_FILE:fault_injection>"
    PLAINCV_PATH="$<TARGET_FILE:PLAINCV>")
  add_dependencies(bmconv_safety_tests BMCONV bmconv_dynamic fault_injection PLAINCV)
  gtest_discover_tests(bmconv_safety_tests TEST_PREFIX "bmconv.")
endif()

# The five programs driving the real BMCONV through the system's interpreter.
add_executable(bmconv_programs_tests tool/programs_with_bmconv_test.cpp)
target_link_libraries(bmconv_programs_tests PRIVATE bmconv_tool_test_helpers GTest::gtest_main)
target_compile_definitions(bmconv_programs_tests PRIVATE
  BMCONV_DIR="$<TARGET_FILE_DIR:BMCONV>"
  PROGRAMS_DIR="$<TARGET_FILE_DIR:TINTLO>"
  EXECUTABLE_SUFFIX="${CMAKE_EXECUTABLE_SUFFIX}")
add_dependencies(bmconv_programs_tests BMCONV TINTLO TINTMID GREYLVL TINTHI PLAINCV)
gtest_discover_tests(bmconv_programs_tests TEST_PREFIX "bmconv.")
