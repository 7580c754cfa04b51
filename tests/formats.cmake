# The converter's file-format library: unit tests, and a check over the
# public BMP test images that CI runs when they are at hand.

add_executable(bmpsuite_check formats/bmpsuite_check.cpp)
target_link_libraries(bmpsuite_check PRIVATE bmconv_formats)
