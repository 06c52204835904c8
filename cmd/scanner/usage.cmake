# The --help and --version texts (target scanner_usage). The version is the project's; the
# commit is the checkout's at configure time ("unknown" outside a git checkout), and CMake
# configures again when the checkout's HEAD moves, so a build never shows a stale commit.

# scanner_git_commit(VAR): the short commit of the checkout, or "unknown".
function(scanner_git_commit var)
  set(${var} unknown PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT commit)
    return()
  endif()
  set(${var} ${commit} PARENT_SCOPE)
  # The files whose change means a new commit: HEAD, and the branch it points to (or the packed
  # refs when the branch has no file of its own).
  set(watch HEAD)
  execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE ref RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND ref)
    list(APPEND watch ${ref} packed-refs)
  endif()
  foreach(name ${watch})
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${name}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    if(EXISTS ${path})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    endif()
  endforeach()
endfunction()

scanner_git_commit(scanner_commit)
scanner_library(scanner_usage SOURCES ${CMAKE_CURRENT_LIST_DIR}/usage.cpp
  PRIVATE_DEPS config fmt::fmt)
target_compile_definitions(scanner_usage PRIVATE
  SCANNER_VERSION="${PROJECT_VERSION}" SCANNER_GIT_COMMIT="${scanner_commit}")
