# Seals the laid-out bundle, zips it and signs the archive with the key file that
# TIDEWICK_SIGNING_KEY_FILE names when the release is packed (the key never enters the tree).
set(key "$ENV{TIDEWICK_SIGNING_KEY_FILE}")
if(key STREQUAL "")
  message(FATAL_ERROR "release: set TIDEWICK_SIGNING_KEY_FILE to the Ed25519 key file the builds are signed with "
                      "(make one with: tidewick-seal keygen <file>)")
endif()
if(NOT EXISTS "${key}")
  message(FATAL_ERROR "release: the key file ${key} does not exist")
endif()
set(args release "${APP}" "${key}" "${OUT}" "${APPKEY}")
if(NOT FEED STREQUAL "")
  list(APPEND args "${FEED}")
endif()
execute_process(COMMAND "${SEAL}" ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "release: tidewick-seal failed")
endif()
