# How the program names itself to the desktop and to the package manager.
#
# QUARVEL_APP_ID: the one reverse-DNS id that names the desktop entry, the AppStream
# metainfo and the icon, built from the maker's web host so that a build for another
# maker gets its own id. "www.quarvel.example:8443" gives "example.quarvel.Quarvel".
function(quarvel_app_id host out)
  string(REGEX REPLACE ":[0-9]*$" "" name "${host}")   # the port names no one
  string(TOLOWER "${name}" name)
  string(REGEX REPLACE "^www\\." "" name "${name}")
  string(REPLACE "." ";" labels "${name}")
  list(REVERSE labels)
  set(id "")
  foreach(label IN LISTS labels)
    # AppStream ids allow [A-Za-z0-9_] per segment, and no segment may start with a digit.
    string(REGEX REPLACE "[^a-z0-9_]" "_" label "${label}")
    if(label MATCHES "^[0-9]")
      set(label "_${label}")
    endif()
    if(NOT label STREQUAL "")
      list(APPEND id "${label}")
    endif()
  endforeach()
  list(APPEND id "Quarvel")
  list(JOIN id "." id)
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

quarvel_app_id("${QUARVEL_MAKER_HOST}" QUARVEL_APP_ID)

# The package's version has three parts (the version block keeps the fourth).
set(QUARVEL_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(QUARVEL_RELEASE_DATE "2026-12-16")                                 # AppStream's release date
set(QUARVEL_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 12:00:00 +0000")    # the same day, for the changelog
string(REGEX REPLACE ":[0-9]*$" "" quarvel_maker_domain "${QUARVEL_MAKER_HOST}")
string(REGEX REPLACE "^www\\." "" quarvel_maker_domain "${quarvel_maker_domain}")
set(QUARVEL_PACKAGE_MAINTAINER "ZELMARK <support@${quarvel_maker_domain}>"
    CACHE STRING "the Debian package's Maintainer field")
