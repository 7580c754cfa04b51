# libtiff, built from Debian's source package into the build folder at
# configure time, with the codecs the TIFF reader takes and nothing else:
# none, PackBits, LZW, the CCITT codes, Deflate (on zlib) and JPEG (on the
# libjpeg the build links). Debian's own libtiff.a links every codec Debian
# builds (LERC, a C++ library, JBIG, LZMA, Zstandard, WebP, libdeflate): the
# converter was 2.4 MB larger with it, too large for the address-space
# limits it is tested under. Built with reading in chunks, so that a large
# strip read row by row takes a bounded buffer. The same build serves the
# Windows toolchain.
#
# BMCONV_LIBTIFF_SOURCE names an unpacked source; otherwise it is the tiff/
# folder of BMCONV_DEBIAN_SOURCES (an environment variable) or of the build
# folder, fetched there with cmake/fetch-debian-source.sh when missing. Sets libtiff_library (an imported
# target) and BMCONV_LIBTIFF_DIR (the source, for its licence).
set(BMCONV_LIBTIFF_SOURCE "" CACHE PATH "libtiff's source folder; fetched from Debian when empty")
set(libtiff_source "${BMCONV_LIBTIFF_SOURCE}")
if(NOT libtiff_source)
  # The folder of Debian sources that CI fetches once, or the build's own.
  set(libtiff_sources "$ENV{BMCONV_DEBIAN_SOURCES}")
  if(NOT libtiff_sources)
    set(libtiff_sources ${CMAKE_BINARY_DIR}/_deps)
  endif()
  set(libtiff_source ${libtiff_sources}/tiff)
  if(NOT EXISTS ${libtiff_source}/libtiff/tif_dir.c)
    message(STATUS "Fetching libtiff's source from Debian")
    execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/fetch-debian-source.sh tiff
                            ${libtiff_sources} libtiff/tif_dir.c
                    OUTPUT_QUIET RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "Could not fetch libtiff's source (cmake/fetch-debian-source.sh); "
                          "give an unpacked one with -DBMCONV_LIBTIFF_SOURCE=FOLDER")
    endif()
  endif()
endif()
if(NOT EXISTS ${libtiff_source}/libtiff/tif_dir.c)
  message(FATAL_ERROR "${libtiff_source} holds no libtiff/tif_dir.c")
endif()
set(BMCONV_LIBTIFF_DIR ${libtiff_source} CACHE INTERNAL "libtiff's source folder in use")

set(libtiff_build ${CMAKE_BINARY_DIR}/_deps/tiff-build)
set(libtiff_prefix ${CMAKE_BINARY_DIR}/_deps/tiff-install)
set(libtiff_options
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${libtiff_prefix}
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF
  -Dtiff-docs=OFF -Dcxx=OFF -Dtiff-opengl=OFF -Dld-version-script=OFF
  -Dzlib=ON -Djpeg=ON -Dccitt=ON -Dpackbits=ON -Dlzw=ON
  -Dlibdeflate=OFF -Dold-jpeg=OFF -Djpeg12=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF
  -Dzstd=OFF -Dwebp=OFF -Dpixarlog=OFF -Dthunder=OFF -Dnext=OFF -Dlogluv=OFF -Dmdi=OFF
  -Dchunky-strip-read=ON
  # The zlib and libjpeg that the programs link.
  -DZLIB_INCLUDE_DIR=${ZLIB_INCLUDE_DIRS} -DZLIB_LIBRARY=${ZLIB_LIBRARIES}
  -DJPEG_INCLUDE_DIR=${BMCONV_LIBTIFF_JPEG_INCLUDE} -DJPEG_LIBRARY=${BMCONV_LIBTIFF_JPEG_LIBRARY})
# The C compiler and its flags are the build's own (the fuzz build's
# instrumentation reaches libtiff too).
list(APPEND libtiff_options -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}")
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  list(APPEND libtiff_options -DCMAKE_TOOLCHAIN_FILE=${toolchain})
endif()
# Built again only when the options or the source folder change.
string(SHA1 libtiff_stamp "${libtiff_source};${libtiff_options}")
if(NOT EXISTS ${libtiff_prefix}/lib/libtiff.a OR NOT BMCONV_LIBTIFF_STAMP STREQUAL libtiff_stamp)
  message(STATUS "Building libtiff from ${libtiff_source}")
  file(REMOVE_RECURSE ${libtiff_build} ${libtiff_prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${libtiff_source} -B ${libtiff_build}
                          -G ${CMAKE_GENERATOR} ${libtiff_options}
                  OUTPUT_QUIET RESULT_VARIABLE configured)
  if(configured EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${libtiff_build} --parallel 4 --target install
                    OUTPUT_QUIET RESULT_VARIABLE built)
  endif()
  if(NOT configured EQUAL 0 OR NOT built EQUAL 0)
    message(FATAL_ERROR "libtiff did not build; see ${libtiff_build}")
  endif()
  set(BMCONV_LIBTIFF_STAMP ${libtiff_stamp} CACHE INTERNAL "")
endif()

add_library(libtiff_library STATIC IMPORTED GLOBAL)
set_target_properties(libtiff_library PROPERTIES
  IMPORTED_LOCATION ${libtiff_prefix}/lib/libtiff.a
  INTERFACE_INCLUDE_DIRECTORIES ${libtiff_prefix}/include)
