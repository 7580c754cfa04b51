# The converter's file-format library: unit tests, and a check over the
# public BMP test images that CI runs when they are at hand.
add_executable(formats_tests
  formats/fixtures.cpp
  formats/bmp_read_test.cpp
  formats/byte_io_test.cpp
  formats/dither_test.cpp
  formats/mbm_read_test.cpp
  formats/mbm_runs_test.cpp
  formats/pack_options_test.cpp
  formats/pipeline_test.cpp
  formats/nearest16_test.cpp
  formats/picture_source_test.cpp
  formats/pixels_test.cpp
  formats/png_test.cpp
  formats/jpeg_test.cpp
  formats/gif_test.cpp
  formats/round_trip_test.cpp
  formats/tiff_test.cpp
  formats/webp_test.cpp
)
if(WIN32)
  # BMCONV's own way of starting helper threads (see the file).
  target_sources(formats_tests PRIVATE formats/windows_threads.cpp
                 ${PROJECT_SOURCE_DIR}/bmconv/helper_threads_windows.cpp)
  target_include_directories(formats_tests PRIVATE ${PROJECT_SOURCE_DIR}/bmconv)
endif()
target_link_libraries(formats_tests PRIVATE formats test_support GTest::gtest_main project_warnings)
# The WebP and TIFF tests write their files with libwebp's encoder and
# animation muxer and with libtiff.
target_include_directories(formats_tests SYSTEM PRIVATE ${BMCONV_WEBP_INCLUDE})
target_link_libraries(formats_tests PRIVATE libtiff_library ${webpmux_static} ${webp_static})
gtest_discover_tests(formats_tests TEST_PREFIX "formats." NO_PRETTY_VALUES)

add_executable(bmpsuite_check formats/bmpsuite_check.cpp)
target_link_libraries(bmpsuite_check PRIVATE formats project_warnings)
target_include_directories(bmpsuite_check PRIVATE support)

add_executable(png_pixels formats/png_pixels.cpp)
target_link_libraries(png_pixels PRIVATE formats project_warnings)
