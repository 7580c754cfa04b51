# libtiff, built from Debian's source package into the build folder at
# configure time, with the codecs the TIFF reader takes and nothing else:
# none, PackBits, LZW, the CCITT codes, Deflate (on zlib) and JPEG (on the
# libjpeg the build links). Debian's own libtiff.a links every codec Debian
# builds (LERC, a C++ library, JBIG, LZMA, Zstandard, WebP, libdeflate): the
# converter's code was 1.8 MB larger with it (5.4 MB against 3.6 MB), too
# large for the address-space limits it is tested under. Built with reading in chunks, so that a large
# strip read row by row takes a bounded buffer. The same build serves the
# Windows toolchain.
#
# BMCONV_LIBTIFF_SOURCE names an unpacked source; otherwise it is the tiff/
# folder of BMCONV_DEBIAN_SOURCES (an environment variable) or of the build
# folder, fetched there with cmake/fetch-debian-source.sh when missing. Sets
# libtiff_library (an imported target), libtiff_prefix (where it is
# installed) and BMCONV_LIBTIFF_DIR (the source, for its licence).
set(BMCONV_LIBTIFF_SOURCE "" CACHE PATH "libtiff's source folder; fetched from Debian when empty")
set(libtiff_source "${BMCONV_LIBTIFF_SOURCE}")
if(NOT libtiff_source)
  # The folder of Debian sources that CI fetches once, or the build's own.
  set(libtiff_sources "$ENV{BMCONV_DEBIAN_SOURCES}")
  if(NOT libtiff_sources)
    set(libtiff_sources ${CMAKE_BINARY_DIR}/_deps)
  endif()
  set(libtiff_source ${libtiff_sources}/tiff)
  fetch_debian_source(tiff ${libtiff_sources} libtiff/tif_dir.c)
endif()
if(NOT EXISTS ${libtiff_source}/libtiff/tif_dir.c)
  message(FATAL_ERROR "${libtiff_source} holds no libtiff/tif_dir.c")
endif()
set(BMCONV_LIBTIFF_DIR ${libtiff_source} CACHE INTERNAL "libtiff's source folder in use")

set(libtiff_prefix ${CMAKE_BINARY_DIR}/_deps/tiff-install)
build_nested(libtiff ${libtiff_source} ${libtiff_prefix}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF
  -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF
  -Dtiff-opengl=OFF -Dld-version-script=OFF
  -Dzlib=ON -Djpeg=ON -Dccitt=ON -Dpackbits=ON -Dlzw=ON
  -Dlibdeflate=OFF -Dold-jpeg=OFF -Djpeg12=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF
  -Dzstd=OFF -Dwebp=OFF -Dpixarlog=OFF -Dthunder=OFF -Dnext=OFF -Dlogluv=OFF -Dmdi=OFF
  -Dchunky-strip-read=ON
  # The zlib and libjpeg that the programs link.
  -DZLIB_INCLUDE_DIR=${ZLIB_INCLUDE_DIRS} -DZLIB_LIBRARY=${ZLIB_LIBRARIES}
  -DJPEG_INCLUDE_DIR=${BMCONV_LIBTIFF_JPEG_INCLUDE} -DJPEG_LIBRARY=${BMCONV_LIBTIFF_JPEG_LIBRARY})

add_library(libtiff_library STATIC IMPORTED GLOBAL)
set_target_properties(libtiff_library PROPERTIES
  IMPORTED_LOCATION ${libtiff_prefix}/lib/libtiff.a
  INTERFACE_INCLUDE_DIRECTORIES ${libtiff_prefix}/include)
