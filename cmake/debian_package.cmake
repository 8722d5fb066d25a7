# Run by CPack in its staging folder just before the Debian package is made, for what Debian's
# policy wants of a package and `cmake --install` does not do:
# - manual pages and changelogs gzip-compressed (-n leaves the file's name and time out of the
#   archive, so the same sources give the same package);
# - the program without the compiler's .comment and .note sections, as Debian's own packaging
#   strips it (CPack's strip keeps them);
# - lintian's overrides for this package.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(file IN LISTS CPACK_MAILTRAWL_GZIP_FILES)
  execute_process(COMMAND gzip -9nf "${root}/${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${root}/${file}")
  endif()
endforeach()
foreach(file IN LISTS CPACK_MAILTRAWL_PROGRAMS)
  execute_process(COMMAND "${CPACK_MAILTRAWL_STRIP}" --remove-section=.comment
                          --remove-section=.note "${root}/${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${CPACK_MAILTRAWL_STRIP} failed on ${root}/${file}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
configure_file("${CPACK_MAILTRAWL_LINTIAN_OVERRIDES}" "${root}/share/lintian/overrides/mailtrawl"
               COPYONLY)
