# Run by CPack in its staging folder just before the Debian package is made: Debian's policy
# wants manual pages and changelogs gzip-compressed, while `cmake --install` keeps them plain.
# -n leaves the file's name and time out of the archive, so the same sources give the same
# package.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(file IN LISTS CPACK_MAILTRAWL_GZIP_FILES)
  execute_process(COMMAND gzip -9nf "${root}/${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${root}/${file}")
  endif()
endforeach()
