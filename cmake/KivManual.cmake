# The reference manual: one Markdown page per exported function in
# docs/reference, written once. On POSIX each becomes a section 3 manual
# page (docs/md2man.py, with the machine's python3), installed with the
# "development" component (the -dev package, cmake --install); the ZIPs
# carry the Markdown pages themselves, in docs/reference, without the kmsg*
# pages, as the Windows build has no message library (hosts there use the
# system's own loop). A test keeps the pages and the exports in step
# (tests/docs/check-reference.sh).
file(GLOB KIV_REFERENCE_PAGES ${PROJECT_SOURCE_DIR}/docs/reference/*.md)
list(SORT KIV_REFERENCE_PAGES)

if(WIN32)
  set(kiv_windows_pages ${KIV_REFERENCE_PAGES})
  list(FILTER kiv_windows_pages EXCLUDE REGEX "/kmsg[^/]*\\.md$")
  install(FILES ${kiv_windows_pages} DESTINATION docs/reference COMPONENT development)
  return()
endif()

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "No python3: the manual pages are not built")
  return()
endif()

set(KIV_MAN3_DIR ${PROJECT_BINARY_DIR}/man/man3)
set(kiv_man_pages)
foreach(page IN LISTS KIV_REFERENCE_PAGES)
  get_filename_component(name ${page} NAME_WE)
  set(out ${KIV_MAN3_DIR}/${name}.3)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_MAN3_DIR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/md2man.py ${page} ${out}
            ${PROJECT_VERSION}
    DEPENDS ${page} ${PROJECT_SOURCE_DIR}/docs/md2man.py
    COMMENT "Manual page ${name}(3)")
  list(APPEND kiv_man_pages ${out})
endforeach()
add_custom_target(kivHttp_manual ALL DEPENDS ${kiv_man_pages})
install(FILES ${kiv_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

if(KIV_BUILD_TESTS)
  add_test(NAME reference_pages
    COMMAND ${PROJECT_SOURCE_DIR}/tests/docs/check-reference.sh ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:kivHttp> $<TARGET_FILE:kivMsgLoop> ${KIV_MAN3_DIR})
endif()
