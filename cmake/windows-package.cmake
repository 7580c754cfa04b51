# What the Windows zip holds: the six programs in bin\, and at the top the
# README, the page on Windows and the two manual pages as plain text with CR LF line ends, made
# with groff at build time, and the licences of the libraries BMCONV holds
# (libspng, libjpeg-turbo, giflib). In the build folder: cpack -G ZIP
find_program(GROFF groff REQUIRED)

set(windows_texts)
foreach(page tintlo bmconv)
  string(TOUPPER "${page}" upper)
  set(text ${CMAKE_BINARY_DIR}/${upper}.txt)
  add_custom_command(OUTPUT ${text}
    COMMAND /bin/sh ${CMAKE_CURRENT_LIST_DIR}/text-for-windows.sh
            ${text} manual ${PROJECT_SOURCE_DIR}/man/${page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 ${CMAKE_CURRENT_LIST_DIR}/text-for-windows.sh
    COMMENT "The manual page ${page}.1 as text")
  list(APPEND windows_texts ${text})
endforeach()
# The README, and the page on Windows as WINDOWS.txt.
foreach(document README.md docs/windows.md)
  get_filename_component(name ${document} NAME_WE)
  string(TOUPPER "${name}" upper)
  set(text ${CMAKE_BINARY_DIR}/${upper}.txt)
  add_custom_command(OUTPUT ${text}
    COMMAND /bin/sh ${CMAKE_CURRENT_LIST_DIR}/text-for-windows.sh
            ${text} plain ${PROJECT_SOURCE_DIR}/${document}
    DEPENDS ${PROJECT_SOURCE_DIR}/${document} ${CMAKE_CURRENT_LIST_DIR}/text-for-windows.sh
    COMMENT "${document} as text")
  list(APPEND windows_texts ${text})
endforeach()
add_custom_target(windows_texts ALL DEPENDS ${windows_texts})
install(FILES ${windows_texts} DESTINATION .)
# The project's own licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
# BMCONV.exe holds libspng, linked statically, whose licence asks that its
# notice go with it.
install(FILES ${BMCONV_LIBSPNG_LICENSE} DESTINATION . RENAME LIBSPNG-LICENSE.txt)
# It holds libjpeg-turbo and giflib too, whose licences ask the same; this
# software is based in part on the work of the Independent JPEG Group.
install(FILES ${BMCONV_LIBJPEG_DIR}/LICENSE.md DESTINATION . RENAME LIBJPEG-TURBO-LICENSE.txt)
install(FILES ${BMCONV_LIBJPEG_DIR}/README.ijg DESTINATION . RENAME LIBJPEG-TURBO-README-IJG.txt)
install(FILES ${BMCONV_GIFLIB_DIR}/COPYING DESTINATION . RENAME GIFLIB-LICENSE.txt)
# And libwebp (with its patent grant) and libtiff, whose licences ask the same.
install(FILES ${BMCONV_LIBWEBP_DIR}/COPYING DESTINATION . RENAME LIBWEBP-LICENSE.txt)
install(FILES ${BMCONV_LIBWEBP_DIR}/PATENTS DESTINATION . RENAME LIBWEBP-PATENTS.txt)
install(FILES ${BMCONV_LIBTIFF_DIR}/LICENSE.md DESTINATION . RENAME LIBTIFF-LICENSE.txt)

set(CPACK_PACKAGE_NAME bmconv-suite)
set(CPACK_PACKAGE_FILE_NAME bmconv-suite-windows-x86_64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
