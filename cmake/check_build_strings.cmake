# The build strings follow the commit the sources are at when the build
# runs: the generator (build_strings.cmake) run on a scratch repository
# before and after a commit, on a modified tree, and on sources that sit
# inside another checkout without being one.
#   cmake -DGEN=<build_strings.cmake> -DWORK=<scratch dir> -P check_build_strings.cmake
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo" "${WORK}/plain")
set(repo "${WORK}/repo")

function(git)
  execute_process(COMMAND ${GIT} -C ${repo} -c user.name=build -c user.email=build@localhost
                          -c commit.gpgsign=false ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed: ${rc}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# Runs the generator on `dir`; sets hash and version from the header.
function(generate dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DOUTPUT=${WORK}/out.h -P ${GEN}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "generator failed on ${dir}")
  endif()
  file(READ "${WORK}/out.h" text)
  string(REGEX MATCH "#define QEL_BUILD_GIT_HASH \"([^\"]*)\"" _ "${text}")
  set(hash "${CMAKE_MATCH_1}" PARENT_SCOPE)
  string(REGEX MATCH "#define QEL_BUILD_VERSION \"([^\"]*)\"" _ "${text}")
  set(version "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(expect what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got '${got}', want '${want}'")
  endif()
endfunction()

git(init -q)
file(WRITE "${repo}/a.txt" "one\n")
git(add a.txt)
git(commit -q -m one)
git(rev-parse HEAD)
string(SUBSTRING "${git_out}" 0 8 first)
generate("${repo}")
expect("hash of the first commit" "${hash}" "${first}")
string(FIND "${git_out}" "${version}" at)
expect("describe of the first commit is its abbreviated hash" "${at}" "0")

file(WRITE "${repo}/a.txt" "two\n")
generate("${repo}")
expect("hash of a modified tree" "${hash}" "${first}")
string(REGEX MATCH "-dirty$" dirty "${version}")
expect("describe of a modified tree" "${dirty}" "-dirty")

git(commit -q -a -m two)
git(rev-parse HEAD)
string(SUBSTRING "${git_out}" 0 8 second)
generate("${repo}")
expect("hash after a new commit" "${hash}" "${second}")
string(FIND "${git_out}" "${version}" at)
expect("describe after a new commit" "${at}" "0")

# WORK lies inside the project's own checkout (the build tree): sources
# there that are no repository of their own are not built from git.
generate("${WORK}/plain")
expect("hash outside git" "${hash}" "unknown")
expect("describe outside git" "${version}" "not built from git")
