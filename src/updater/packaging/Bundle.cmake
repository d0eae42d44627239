# Lays out an application folder: Contents/Info, the program and its helper, the icon and the
# desktop entry. The `bundle` target runs it for build/dist; tests run it for copies of their own.
#   -DAPP=<folder>/Tidewick.app -DPROGRAM=<tidewick> -DEXCHANGE=<kx-exchange> -DDATA=<data folder>
#   -DINFO_IN=<Info.in> -DVERSION=<version> -DBUILD=<digits>
foreach(v APP PROGRAM EXCHANGE DATA INFO_IN VERSION BUILD)
  if("${${v}}" STREQUAL "")
    message(FATAL_ERROR "bundle: ${v} is not set")
  endif()
endforeach()
if(NOT BUILD MATCHES "^[0-9]+$")
  message(FATAL_ERROR "bundle: the build number must be digits (it is compared as a number)")
endif()
set(PROJECT_VERSION "${VERSION}")
set(TIDEWICK_BUILD_NUMBER "${BUILD}")
file(REMOVE_RECURSE "${APP}")
file(MAKE_DIRECTORY "${APP}/Contents/MacOS" "${APP}/Contents/Resources")
configure_file("${INFO_IN}" "${APP}/Contents/Info" @ONLY)
file(COPY "${PROGRAM}" DESTINATION "${APP}/Contents/MacOS")
get_filename_component(program_name "${PROGRAM}" NAME)
if(NOT program_name STREQUAL "tidewick")
  file(RENAME "${APP}/Contents/MacOS/${program_name}" "${APP}/Contents/MacOS/tidewick")
endif()
file(COPY "${EXCHANGE}" DESTINATION "${APP}/Contents/MacOS")
file(COPY "${DATA}/com.quorvane.tidewick.svg" "${DATA}/com.quorvane.tidewick.desktop" DESTINATION "${APP}/Contents/Resources")
# The icon theme a copy that is not installed points the tray host and notifications at.
file(COPY "${DATA}/com.quorvane.tidewick.svg" "${DATA}/icons/com.quorvane.tidewick-symbolic.svg"
     "${DATA}/icons/com.quorvane.tidewick-news-symbolic.svg"
     DESTINATION "${APP}/Contents/Resources/icons/hicolor/scalable/apps")
