# The shared libraries that the device's update needs, as readelf -d lists
# them: libcrypto exactly when the build checks package signatures, and never
# libcurl, which the first transfer loads.
#   cmake -DREADELF=PATH -DPROGRAM=PATH -DSIGNATURES=ON|OFF -P update_libraries.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed (${rc})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${out}")
list(JOIN needed "\n" needed)
message(STATUS "${PROGRAM}:\n${needed}")
if(NOT needed MATCHES "libc\\.so")
    message(FATAL_ERROR "no NEEDED entries read from ${PROGRAM}")
endif()
if(needed MATCHES "libcurl")
    message(FATAL_ERROR "update needs libcurl at every start; only a transfer may load it")
endif()
if(SIGNATURES AND NOT needed MATCHES "libcrypto")
    message(FATAL_ERROR "built with the signature check, but update does not need libcrypto")
elseif(NOT SIGNATURES AND needed MATCHES "libcrypto")
    message(FATAL_ERROR "built without the signature check, but update needs libcrypto")
endif()
