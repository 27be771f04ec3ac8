# A build rule that must hold: compiling SOURCE fails, with a diagnostic
# matching EXPECT.
#   cmake -DCOMPILER=<c++> -DFLAGS=<;-list> -DSOURCE=<file> -DEXPECT=<regex> -P expect_compile_error.cmake
execute_process(COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but must not")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "${SOURCE} failed without the expected diagnostic (${EXPECT}):\n${out}${err}")
endif()
message(STATUS "refused as it must be: ${CMAKE_MATCH_0}")
