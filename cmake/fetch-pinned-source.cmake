# Fetches a source tarball whose SHA-256 is pinned in the repository, into a
# cache that later builds reuse, and extracts the files a build needs.
#   cmake -DURL=... -DSHA256=... -DTARBALL=cache/file.tar.gz -DDESTINATION=dir
#         "-DFILES=top/a.cpp|top/a.h" -P fetch-pinned-source.cmake
# The tarball is code run by the build: one that does not match its pin is
# never extracted, and the build fails. A cached tarball that does not match
# (a download cut short) is fetched once more.
cmake_minimum_required(VERSION 3.25)
foreach(variable URL SHA256 TARBALL DESTINATION FILES)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "fetch-pinned-source: ${variable} is not set")
    endif()
endforeach()
string(TOLOWER "${SHA256}" SHA256)
string(REPLACE "|" ";" FILES "${FILES}")
get_filename_component(name "${TARBALL}" NAME)

set(fetched FALSE)
if(EXISTS "${TARBALL}")
    file(SHA256 "${TARBALL}" cached)
    if(NOT cached STREQUAL SHA256)
        message(STATUS "${name}: the cached copy's SHA-256 is ${cached}, not the pinned one; fetching it again")
        file(REMOVE "${TARBALL}")
    endif()
endif()
if(NOT EXISTS "${TARBALL}")
    # Into a partial file first, so that a cut download never looks cached.
    set(partial "${TARBALL}.partial")
    file(DOWNLOAD "${URL}" "${partial}" STATUS result TLS_VERIFY ON)
    list(GET result 0 code)
    if(NOT code EQUAL 0)
        list(GET result 1 why)
        file(REMOVE "${partial}")
        message(FATAL_ERROR "${name}: cannot fetch ${URL}: ${why}")
    endif()
    file(SHA256 "${partial}" got)
    if(NOT got STREQUAL SHA256)
        file(REMOVE "${partial}")
        message(FATAL_ERROR "${name}: SHA-256 mismatch: ${URL} gave ${got}, the pin is ${SHA256}; not extracted")
    endif()
    file(RENAME "${partial}" "${TARBALL}")
    set(fetched TRUE)
endif()

# Only the listed files (a listed file that the tarball lacks fails the
# extraction: a wrong pin, not a build to go on with). TOUCH: the files take the
# time of extraction, so that the build sees them newer than this script.
file(REMOVE_RECURSE "${DESTINATION}")
file(ARCHIVE_EXTRACT INPUT "${TARBALL}" DESTINATION "${DESTINATION}" PATTERNS ${FILES} TOUCH)
if(fetched)
    message(STATUS "${name}: fetched, SHA-256 as pinned, extracted")
else()
    message(STATUS "${name}: from the cache, SHA-256 as pinned, extracted")
endif()
