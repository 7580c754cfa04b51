# Run by cpack after the package's files are installed into its staging
# folder: what Debian asks of a package beyond the files themselves. The
# manual pages gzipped, with links for the upper-case program names; no
# compiler notes in the executables; the copyright file, a change log and
# lintian's overrides.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "debian-package-files: no ${root} in the staging folder")
endif()
# The library packages (debian-library-packages.cmake) give a copyright file
# and lintian overrides of their own, and hold no zlib.
if(NOT DEFINED CPACK_BMCONV_COPYRIGHT)
  set(CPACK_BMCONV_COPYRIGHT debian-copyright)
  set(CPACK_BMCONV_LINTIAN_OVERRIDES debian-lintian-overrides)
  set(CPACK_BMCONV_HOLDER BMCONV)
  set(CPACK_BMCONV_STATIC_ZLIB ON)
endif()
set(source "${CPACK_BMCONV_SOURCE_DIR}/cmake")

file(GLOB pages RELATIVE "${root}/share/man/man1" "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9n "${root}/share/man/man1/${page}" COMMAND_ERROR_IS_FATAL ANY)
  string(TOUPPER "${page}" upper)
  file(CREATE_LINK "${page}.gz" "${root}/share/man/man1/${upper}.gz" SYMBOLIC)
endforeach()

file(GLOB_RECURSE objects "${root}/bin/*" "${root}/lib/*.so" "${root}/lib/*.so.*")
foreach(object IN LISTS objects)
  if(NOT IS_SYMLINK "${object}")
    execute_process(COMMAND objcopy --remove-section=.comment "${object}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${source}/${CPACK_BMCONV_COPYRIGHT}" "${doc}/copyright")
# BMCONV holds libspng and zlib, linked statically: libspng's licence asks for
# its notice in the documentation of binary forms.
if(CPACK_BMCONV_LIBSPNG_LICENSE)
  file(READ "${CPACK_BMCONV_LIBSPNG_LICENSE}" libspng_license)
  file(APPEND "${doc}/copyright" "
${CPACK_BMCONV_HOLDER} contains libspng, built from Debian's libspng source package and linked
statically, under this licence:

${libspng_license}")
endif()
if(CPACK_BMCONV_STATIC_ZLIB)
  file(APPEND "${doc}/copyright" "
BMCONV contains zlib, Debian's libz.a, linked statically, under the zlib
licence; on Debian systems see /usr/share/doc/zlib1g/copyright.
")
endif()
string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from the project's sources.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${now}
")
execute_process(COMMAND gzip -9n "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
if(CPACK_BMCONV_LINTIAN_OVERRIDES)
  file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
  file(COPY_FILE "${source}/${CPACK_BMCONV_LINTIAN_OVERRIDES}"
       "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
endif()
