# zq_stamp_version(<source>)
#   Gives one source file of the current directory the version of this build as compile
#   definitions: the project's version numbers, the time of the configure run in UTC (honours
#   SOURCE_DATE_EPOCH) and the git revision of the source tree (forty zeros outside a git
#   checkout). Only that file is recompiled when the stamp changes.

function(zq_stamp_version source)
  string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
  string(SUBSTRING "${now}" 0 4 year)
  string(SUBSTRING "${now}" 4 2 month)
  string(SUBSTRING "${now}" 6 2 day)
  string(SUBSTRING "${now}" 8 2 hour)
  string(SUBSTRING "${now}" 10 2 minute)
  string(SUBSTRING "${now}" 12 2 second)
  set(timestamp "${year}${month}${day}-${hour}${minute}${second}")
  set(date "${year}.${month}.${day} ${hour}:${minute}:${second}")

  set(commit "0000000000000000000000000000000000000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE head RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      string(LENGTH "${head}" length)
      if(length EQUAL 40)
        set(commit "${head}")
      endif()
    endif()
  endif()

  set(major ${PROJECT_VERSION_MAJOR})
  set(minor ${PROJECT_VERSION_MINOR})
  set(revision ${PROJECT_VERSION_PATCH})
  set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS
    "ZQ_VERSION_MAJOR=${major};ZQ_VERSION_MINOR=${minor};ZQ_VERSION_REVISION=${revision};ZQ_VERSION_STRING=\"${major}.${minor}.${revision}.${timestamp}\";ZQ_BUILD_DATE=\"${date}\";ZQ_COMMIT_ID=\"${commit}\"")
endfunction()
