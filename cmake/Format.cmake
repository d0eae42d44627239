# Formats the C++ sources with .clang-format, or with CHECK set only lists the files it would
# change and fails. Run by the format and format-check targets (CMakeLists.txt):
#   cmake -DCLANG_FORMAT=<program> -DSOURCE_DIR=<checkout> [-DCHECK=ON] -P cmake/Format.cmake
# The files are found when it runs, so a new file needs no new configure.
file(GLOB_RECURSE files LIST_DIRECTORIES false
     ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.c
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.c
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h)
list(SORT files)
if(CHECK)
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} RESULT_VARIABLE failed
                  ERROR_VARIABLE report WORKING_DIRECTORY ${SOURCE_DIR})
  if(failed)
    string(REGEX MATCHALL "[^\n]*: error: code should be clang-formatted" lines "${report}")
    set(unformatted)
    foreach(line ${lines})
      string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" f "${line}")
      file(RELATIVE_PATH f ${SOURCE_DIR} ${f})
      list(APPEND unformatted ${f})
    endforeach()
    list(REMOVE_DUPLICATES unformatted)
    list(JOIN unformatted "\n  " unformatted)
    message(FATAL_ERROR "format-check: not in the code's style (the format target fixes them):\n  ${unformatted}")
  endif()
else()
  execute_process(COMMAND ${CLANG_FORMAT} -i ${files} COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${SOURCE_DIR})
endif()
