# Writes the build strings header: the commit the sources were built from
# (8 hexadecimal digits) and `git describe` of it. Run on every build (see
# qel_build_strings in CMakeLists.txt); the header is rewritten only when its
# text changes, so a rebuild with nothing new compiles nothing.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P build_strings.cmake
set(hash "unknown")
set(describe "not built from git")
find_program(GIT git)
if(GIT)
  # Only the tree's own repository counts: sources unpacked inside another
  # checkout are not built from git.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                    OUTPUT_VARIABLE full RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND full MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${full}" 0 8 hash)
      # --no-optional-locks: never take the index lock from under a git
      # command that runs during the build.
      execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} describe --always --dirty
                      OUTPUT_VARIABLE describe RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT rc EQUAL 0 OR describe STREQUAL "")
        set(describe "${hash}")
      endif()
    endif()
  endif()
endif()
string(REPLACE "\\" "\\\\" describe "${describe}")
string(REPLACE "\"" "\\\"" describe "${describe}")

set(text "/* Generated at build time by cmake/build_strings.cmake. */
#ifndef QEL_VYNA_BUILD_H
#define QEL_VYNA_BUILD_H
/* The commit built: 8 hexadecimal digits, or \"unknown\" outside git. */
#define QEL_BUILD_GIT_HASH \"${hash}\"
/* `git describe --always --dirty` of it, or \"not built from git\". */
#define QEL_BUILD_VERSION \"${describe}\"
#endif
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
