# Run by cpack after the package's files are installed into its staging
# folder: what Debian asks of a package beyond the files themselves. The
# manual pages gzipped, with links for the upper-case program names; no
# compiler notes in the executables; the copyright file, a change log and
# lintian's overrides.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/share")
  message(FATAL_ERROR "debian-package-files: no ${root}/share in the staging folder")
endif()
set(source "${CPACK_BMCONV_SOURCE_DIR}/cmake")

file(GLOB pages RELATIVE "${root}/share/man/man1" "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9n "${root}/share/man/man1/${page}" COMMAND_ERROR_IS_FATAL ANY)
  string(TOUPPER "${page}" upper)
  file(CREATE_LINK "${page}.gz" "${root}/share/man/man1/${upper}.gz" SYMBOLIC)
endforeach()

file(GLOB_RECURSE objects "${root}/bin/*" "${root}/lib/*.so")
foreach(object IN LISTS objects)
  if(NOT IS_SYMLINK "${object}")
    execute_process(COMMAND objcopy --remove-section=.comment "${object}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${source}/debian-copyright" "${doc}/copyright")
# BMCONV holds libspng and zlib, linked statically: libspng's licence asks for
# its notice in the documentation of binary forms.
file(READ "${CPACK_BMCONV_LIBSPNG_LICENSE}" libspng_license)
file(APPEND "${doc}/copyright" "
BMCONV contains libspng, built from Debian's libspng source package and linked
statically, under this licence:

${libspng_license}
BMCONV contains zlib, Debian's libz.a, linked statically, under the zlib
licence; on Debian systems see /usr/share/doc/zlib1g/copyright.
")
string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from the project's sources.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${now}
")
execute_process(COMMAND gzip -9n "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${source}/debian-lintian-overrides"
     "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
