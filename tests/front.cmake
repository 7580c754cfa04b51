# Tests of the five programs and their run-time services.

# The system-specific parts of the test support.
if(WIN32)
  set(system windows)
else()
  set(system posix)
endif()

# Recording stand-ins: one as the command interpreter named by COMSPEC, one as
# BMCONV in a folder of its own that the tests put first on PATH.
add_library(recorder_support STATIC front/recorder_${system}.cpp)
target_include_directories(recorder_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(recorder_support PUBLIC common)
add_executable(record_interpreter front/recorder.cpp)
target_compile_definitions(record_interpreter PRIVATE RECORD_VARIABLE="INTERPRETER_RECORD")
target_link_libraries(record_interpreter PRIVATE recorder_support)
add_executable(standin_bmconv front/recorder.cpp)
target_compile_definitions(standin_bmconv PRIVATE RECORD_VARIABLE="BMCONV_RECORD")
target_link_libraries(standin_bmconv PRIVATE recorder_support)
set_target_properties(standin_bmconv PROPERTIES
  OUTPUT_NAME BMCONV
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standin)

add_executable(front_unit_tests front/unit_tests.cpp)
target_link_libraries(front_unit_tests PRIVATE front_conversion GTest::gtest_main project_warnings)
gtest_discover_tests(front_unit_tests TEST_PREFIX "front.")

if(WIN32)
  add_executable(front_program_tests
    front/harness.cpp
    front/harness_windows.cpp
    front/shared_tests.cpp
    front/windows_tests.cpp
  )
  target_link_libraries(front_program_tests PRIVATE test_support GTest::gtest_main project_warnings)
else()
  add_executable(front_program_tests
    front/harness.cpp
    front/harness_posix.cpp
    front/recorded_runs_tests.cpp
    front/shared_tests.cpp
    front/terminal_tests.cpp
  )
  target_link_libraries(front_program_tests PRIVATE
    test_support GTest::gtest_main util project_warnings)
endif()
target_compile_definitions(front_program_tests PRIVATE
  TINTLO_PATH="$<TARGET_FILE:TINTLO>"
  TINTMID_PATH="$<TARGET_FILE:TINTMID>"
  GREYLVL_PATH="$<TARGET_FILE:GREYLVL>"
  TINTHI_PATH="$<TARGET_FILE:TINTHI>"
  PLAINCV_PATH="$<TARGET_FILE:PLAINCV>"
  RECORDER_PATH="$<TARGET_FILE:record_interpreter>"
  STANDIN_DIR="$<TARGET_FILE_DIR:standin_bmconv>")
add_dependencies(front_program_tests
  TINTLO TINTMID GREYLVL TINTHI PLAINCV record_interpreter standin_bmconv)
gtest_discover_tests(front_program_tests TEST_PREFIX "front.")
