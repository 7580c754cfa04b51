# Libraries built from Debian's source packages at configure time.
#
# fetch_debian_source(PACKAGE FOLDER FILE): unpacks Debian's source package
# PACKAGE into FOLDER/PACKAGE with cmake/fetch-debian-source.sh, unless
# FOLDER/PACKAGE/FILE is there already.
#
# build_nested(NAME SOURCE PREFIX [OPTION...]): builds the CMake project in
# SOURCE once, at configure time, and installs it into PREFIX (its lib/ and
# include/), with the build's own C compiler, C flags and toolchain file and
# the options given; again only when any of them or SOURCE changes.

function(fetch_debian_source package folder file)
  if(EXISTS ${folder}/${package}/${file})
    return()
  endif()
  message(STATUS "Fetching ${package}'s source from Debian")
  execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/fetch-debian-source.sh ${package}
                          ${folder} ${file}
                  RESULT_VARIABLE fetched OUTPUT_QUIET)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "Could not fetch ${package}'s source (cmake/fetch-debian-source.sh); "
                        "give unpacked ones with -DBMCONV_DEBIAN_SOURCES=FOLDER")
  endif()
endfunction()

function(build_nested name source prefix)
  set(build ${CMAKE_BINARY_DIR}/_deps/${name}-build)
  set(options -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${prefix}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}" ${ARGN})
  if(CMAKE_TOOLCHAIN_FILE)
    # A toolchain file named relative to the top folder (as scripts/
    # windows-suite.sh names it) is passed on as a full path: the nested
    # build runs in a folder of its own.
    get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE
                           BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${toolchain})
  endif()
  string(SHA1 stamp "${source};${options}")
  set(stamp_file ${prefix}/built-from)
  if(EXISTS ${stamp_file})
    file(READ ${stamp_file} built)
    if(built STREQUAL stamp)
      return()
    endif()
  endif()
  message(STATUS "Building ${name} from ${source}")
  file(REMOVE_RECURSE ${build} ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${build} -G ${CMAKE_GENERATOR}
                          ${options}
                  RESULT_VARIABLE configured OUTPUT_QUIET)
  if(configured EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target install --parallel 4
                    RESULT_VARIABLE built OUTPUT_QUIET)
  endif()
  if(NOT configured EQUAL 0 OR NOT built EQUAL 0)
    message(FATAL_ERROR "Could not build ${name} from ${source}; see ${build}")
  endif()
  file(WRITE ${stamp_file} "${stamp}")
endfunction()
