# Run by CPack before it builds a package (CPACK_PRE_BUILD_SCRIPTS), on the
# staged files of each generator; only the .deb files are touched. Each
# Debian package gets what Debian's policy asks of it in
# /usr/share/doc/<package>: the copyright file (DEP-5) and the changelog,
# compressed; the runtime package's README goes there too (the licence
# text is in the copyright file). Manual pages are compressed as Debian
# keeps them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(KIV_GZIP gzip REQUIRED)
function(kiv_gzip file)  # gzip -9n in place: no name or time stamp inside
  execute_process(COMMAND ${KIV_GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
endfunction()

set(staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(component IN ITEMS runtime development)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root "${staged}/${component}/usr")
  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_KIV_DEBIAN_COPYRIGHT}" "${doc}/copyright")
  file(COPY_FILE "${CPACK_KIV_DEBIAN_CHANGELOG}" "${doc}/changelog")
  kiv_gzip("${doc}/changelog")
  # The install tree's own doc directory (README, LICENSE): its README
  # moves to the package's directory, the licence is in copyright.
  set(own "${root}/share/doc/${CPACK_PACKAGE_NAME}")
  if(EXISTS "${own}")
    if(EXISTS "${own}/README.md")
      file(RENAME "${own}/README.md" "${doc}/README.md")
    endif()
    file(REMOVE_RECURSE "${own}")
  endif()
  file(GLOB pages "${root}/share/man/man3/*.3")
  foreach(page IN LISTS pages)
    kiv_gzip("${page}")
  endforeach()
endforeach()
