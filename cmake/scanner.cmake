# Shared build settings and helpers for every target of the project.

add_library(scanner_warnings INTERFACE)
target_compile_options(scanner_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wsign-conversion)
if(SCANNER_WERROR)
  target_compile_options(scanner_warnings INTERFACE -Werror)
endif()

# Source locations (the SQL log prints them) are relative to the project root.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
endif()

# Boost.Asio and Boost.Beast compiled once, in lib/asio, instead of in every file that uses them:
# the same for every file of the project, or declarations and definitions would disagree.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# scanner_library(NAME SOURCES files... [DEPS public-targets...] [PRIVATE_DEPS targets...])
# One static library per folder; headers are included as "folder/file.hpp" from the root.
function(scanner_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE scanner_warnings ${ARG_PRIVATE_DEPS}
    lib_asio)
endfunction()

# scanner_test(NAME SOURCES files... [DEPS targets...] [MYSQL] [ANVIL] [TIMEOUT seconds])
# One GoogleTest executable registered as one CTest test, labelled by what it needs. MYSQL makes it depend on the
# private MariaDB instance that the test run starts (its folder is passed in
# SCANNER_TEST_MARIADB_DIR); ANVIL passes the path of the anvil binary in SCANNER_TEST_ANVIL.
function(scanner_test name)
  cmake_parse_arguments(ARG "MYSQL;ANVIL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main scanner_warnings
    lib_asio)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set(env "SCANNER_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "SCANNER_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_MYSQL)
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED mariadb)
    list(APPEND env "SCANNER_TEST_MARIADB_DIR=${PROJECT_BINARY_DIR}/mariadb")
  endif()
  if(ARG_ANVIL)
    list(APPEND env "SCANNER_TEST_ANVIL=${PROJECT_SOURCE_DIR}/.tools/node_modules/.bin/anvil")
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${env})
  # One of four labels by what the test needs, so that `ctest -L unit` runs in seconds:
  # "process" (runs the service binary as a child: the names in SCANNER_PROCESS_TESTS), "chain"
  # (anvil), "db" (the MariaDB server), "unit" (none of them). Other labels are appended.
  if(name IN_LIST SCANNER_PROCESS_TESTS)
    set(label process)
  elseif(ARG_ANVIL)
    set(label chain)
  elseif(ARG_MYSQL)
    set(label db)
  else()
    set(label unit)
  endif()
  set_property(TEST ${name} APPEND PROPERTY LABELS ${label})
  # The plain build of the test command builds and runs only the tests that run in the plain
  # build only (SCANNER_PLAIN_ONLY_TESTS, target plain_tests).
  if(TARGET plain_tests AND name IN_LIST SCANNER_PLAIN_ONLY_TESTS)
    add_dependencies(plain_tests ${name})
  endif()
  # A sanitizer build does not run those, so it does not build them either.
  if(SANITIZE AND name IN_LIST SCANNER_PLAIN_ONLY_TESTS)
    set_property(TARGET ${name} PROPERTY EXCLUDE_FROM_ALL ON)
  endif()
  if(ARG_TIMEOUT)
    set_property(TEST ${name} PROPERTY TIMEOUT ${ARG_TIMEOUT})
  else()
    set_property(TEST ${name} PROPERTY TIMEOUT 300)
  endif()
endfunction()
