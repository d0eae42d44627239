# The check for missing includes: every file compiled on its own, with neither a precompiled header
# nor a batch neighbour to lend it a header it uses without including, and nothing more. The
# compiler stops after reading the file (-fsyntax-only): a missing include is a reading error, and
# the code the other builds generate would tell nothing here. Libraries and programs are only
# touched, so the check's targets are those of the build (`--target tidewick`) and a second run
# reads again only what changed.
option(TIDEWICK_INCLUDE_CHECK "Only read every file on its own: a file that uses a header it does not include fails" OFF)
if(NOT TIDEWICK_INCLUDE_CHECK)
  return()
endif()
set(TIDEWICK_PCH OFF CACHE BOOL "" FORCE)
set(TIDEWICK_UNITY OFF CACHE BOOL "" FORCE)
set(CMAKE_UNITY_BUILD OFF)
unset(CMAKE_CXX_COMPILER_LAUNCHER)
unset(CMAKE_C_COMPILER_LAUNCHER)
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILE_OBJECT
      "<CMAKE_${lang}_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fsyntax-only -c <SOURCE> && ${CMAKE_COMMAND} -E touch <OBJECT>")
  set(CMAKE_${lang}_ARCHIVE_CREATE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
  set(CMAKE_${lang}_LINK_EXECUTABLE "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY "${CMAKE_COMMAND} -E touch <TARGET>")
  set(CMAKE_${lang}_CREATE_SHARED_MODULE "${CMAKE_COMMAND} -E touch <TARGET>")
endforeach()
