# The Debian packages of libmbm beside the programs' package, each made by
# cpack from a configuration of its own in the build folder:
#
#   cpack --config CPackConfig-libmbm1.cmake              libmbm1: libmbm.so.1
#   cpack --config CPackConfig-libmbm-dev.cmake           libmbm-dev: mbm.h, mbm.pc,
#                                                         libmbm.so and libmbm.a
#   cpack --config CPackConfig-python3-mbm-pillow.cmake   python3-mbm-pillow
#
# Each takes the programs' configuration (CPackConfig.cmake) and changes the
# package: its name, install component, description and dependencies.
if(NOT TARGET libmbm_shared)
  return()
endif()
set(library_version ${CPACK_PACKAGE_VERSION})

# package component section depends description-summary description [extra settings]
function(library_package package component section depends summary description)
  string(REPLACE "\"" "\\\"" description "${description}")
  file(WRITE ${CMAKE_BINARY_DIR}/CPackConfig-${package}.cmake "# Written by cmake/debian-library-packages.cmake
include(\"${CMAKE_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_PACKAGE_NAME ${package})
set(CPACK_DEBIAN_PACKAGE_NAME ${package})
set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};${PROJECT_NAME};${component};/\")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"${summary}\")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION \"${description}\")
set(CPACK_DEBIAN_PACKAGE_SECTION ${section})
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"${depends}\")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS \"\")
set(CPACK_BMCONV_COPYRIGHT debian-copyright-libmbm)
set(CPACK_BMCONV_LINTIAN_OVERRIDES \"\")
set(CPACK_BMCONV_HOLDER libmbm)
set(CPACK_BMCONV_STATIC_ZLIB OFF)
${ARGN}
")
endfunction()

library_package(libmbm1 libmbm libs "" "MBM multi-bitmap files: the shared library"
"libmbm reads and writes MBM multi-bitmap files, and decodes the BMP, PNG,
JPEG, GIF, TIFF and WebP pictures they are packed from, with the
converter's own format library behind a C interface. The files it writes
have the bytes the BMCONV converter writes.
.
This package holds the shared library."
"# The shared library's dependencies, its shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA \"${CMAKE_BINARY_DIR}/debian-libmbm1/shlibs;${CMAKE_CURRENT_LIST_DIR}/debian-libmbm1/triggers\")
set(CPACK_BMCONV_LINTIAN_OVERRIDES debian-lintian-overrides-libmbm1)")
file(WRITE ${CMAKE_BINARY_DIR}/debian-libmbm1/shlibs "libmbm 1 libmbm1 (>= ${library_version})\n")

library_package(libmbm-dev libmbm-dev libdevel
  "libmbm1 (= ${library_version}), zlib1g-dev, libjpeg-dev, libgif-dev, libtiff-dev, libwebp-dev"
  "MBM multi-bitmap files: the development files"
"libmbm reads and writes MBM multi-bitmap files, and decodes the BMP, PNG,
JPEG, GIF, TIFF and WebP pictures they are packed from, through a C interface.
.
This package holds the header mbm.h, the pkg-config file mbm.pc, the static
library and the link to the shared one."
"set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)")

library_package(python3-mbm-pillow python3-mbm-pillow python
  "libmbm1 (= ${library_version}), python3, python3-pil"
  "MBM multi-bitmap files in Pillow"
"import mbm_pillow lets Pillow open MBM multi-bitmap files, each bitmap a
frame, and save pictures into them at every depth the format has, with the
bytes the BMCONV converter writes. It calls libmbm through ctypes."
"set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)")
