# Writes the names of libcurl's result codes, as the curl.h the library is
# built against declares them, one KIV_CURL_CODE(name) line each, so that
# the trace names every code of whichever libcurl it meets, a newer one's
# included, and no list of ours falls behind it.
#
#   cmake -DCURL_H=path/to/curl/curl.h -DOUT=path/to/CurlCodeTable.inc -P KivCurlCodes.cmake
cmake_minimum_required(VERSION 3.16)
file(READ "${CURL_H}" header)
# The body of `typedef enum { ... } CURLcode;`: the codes themselves, not
# the older spellings that curl.h #defines after it.
string(FIND "${header}" "} CURLcode;" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${CURL_H} declares no CURLcode")
endif()
string(SUBSTRING "${header}" 0 ${end} before)
string(FIND "${before}" "typedef enum" start REVERSE)
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${header}" ${start} ${length} body)
# Comments may mention codes by name; only the enumerators count.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" body "${body}")
string(REGEX MATCHALL "[\n\r\t ]CURLE_[A-Z0-9_]+" names "${body}")
set(table "// Made from ${CURL_H} by cmake/KivCurlCodes.cmake; not edited by hand.\n")
set(seen "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(NOT name IN_LIST seen)
    list(APPEND seen "${name}")
    string(APPEND table "KIV_CURL_CODE(${name})\n")
  endif()
endforeach()
# Rewritten only when it changes, so that nothing rebuilds for nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL table)
  file(WRITE "${OUT}" "${table}")
endif()
