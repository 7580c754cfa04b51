# The Debian package of the whole suite: in the build folder, cpack -G DEB
# makes bmconv-suite_VERSION_ARCH.deb with the six programs, their lower-case
# links and manual pages, and (when it is built) the gdk-pixbuf loader, the
# MIME type and the thumbnailer entry. gdk-pixbuf's and shared-mime-info's
# own file triggers rebuild the loader cache and the MIME database when the
# package puts files into their folders or takes them away, so the package
# needs no maintainer scripts.
set(CPACK_PACKAGE_NAME bmconv-suite)
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 1.0.0)
endif()
set(BMCONV_DEB_MAINTAINER "BMCONV suite maintainers <maintainers@bmconv-suite.example>"
    CACHE STRING "The Maintainer line of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BMCONV_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BMP, PNG, JPEG and GIF to MBM multi-bitmap converters and an MBM loader")
# The summary is the first line; CPack indents these lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "BMCONV packs BMP, PNG, JPEG, GIF, WebP and TIFF pictures (each
frame of an animation and page of a document, and MBM files of one bitmap)
into MBM multi-bitmap files and unpacks them again to BMP or PNG files, at
every depth the format has. TINTLO, TINTMID, GREYLVL, TINTHI and PLAINCV each
convert one picture at one depth.

A gdk-pixbuf loader, a MIME type (image/x-mbm) and a thumbnailer entry let
image viewers and file managers show MBM files.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Thumbnails are made by gdk-pixbuf-thumbnailer, MIME types known through
# shared-mime-info; the programs work without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin, shared-mime-info")
set(CPACK_STRIP_FILES TRUE)
# What Debian asks of every package beyond the files: compressed manual
# pages, a copyright file and a change log (see debian-package-files.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-package-files.cmake)
set(CPACK_BMCONV_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# BMCONV holds libspng, whose licence goes into the copyright file.
set(CPACK_BMCONV_LIBSPNG_LICENSE "${BMCONV_LIBSPNG_LICENSE}")
# The programs' files alone: libmbm's install components are packages of their own.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
include(${CMAKE_CURRENT_LIST_DIR}/debian-library-packages.cmake)
