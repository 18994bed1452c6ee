# One interface target that carries warnings and sanitizer flags; every
# library and executable of the project links it.
add_library(brimvale_options INTERFACE)
target_compile_options(brimvale_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(brimvale_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
find_package(Threads REQUIRED)
target_link_libraries(brimvale_options INTERFACE Threads::Threads)

if(BRIMVALE_SANITIZE)
  string(REPLACE ";" "," _san "${BRIMVALE_SANITIZE}")
  target_compile_options(brimvale_options INTERFACE -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(brimvale_options INTERFACE -fsanitize=${_san})
endif()

# brimvale_discover_tests(TARGET SOURCE LABEL): registers every test of the
# GoogleTest executable TARGET with CTest, labelled LABEL. Lines in SOURCE
# add to that:
#   // ctest-label: NAME           a second label (such as "threads", for tests
#                                  that are about concurrency)
#   // ctest-resource-lock: NAME   never at the same time as other tests that
#                                  name the same lock
#   // ctest-private-namespace     each test in network and mount namespaces
#                                  of its own (tests/support/in_private_ns.sh)
function(brimvale_discover_tests target source label)
  file(STRINGS ${source} _markers REGEX "^// ctest-")
  set(_labels ${label})
  set(_lock)
  foreach(_line IN LISTS _markers)
    if(_line MATCHES "^// ctest-label: *([^ ]+)")
      list(APPEND _labels ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^// ctest-resource-lock: *([^ ]+)")
      set(_lock " RESOURCE_LOCK ${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^// ctest-private-namespace")
      # gtest_discover_tests puts a target's emulator before each test command.
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
        ${PROJECT_SOURCE_DIR}/tests/support/in_private_ns.sh)
    endif()
  endforeach()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS)
  # gtest_discover_tests hands its PROPERTIES on as one flat list, which turns
  # LABELS "unit;threads" into LABELS unit and a property named threads. The
  # properties are set instead from a file CTest reads after the list of the
  # discovered tests.
  set(_props_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${_props_file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${_labels}\"${_lock})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props_file})
endfunction()

# brimvale_folder_library(NAME DEPS...): one static library per source folder,
# made of every .cc in the folder that is not a test; each *_test.cc becomes
# its own test executable linked against the library.
function(brimvale_folder_library name)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(_srcs)
  set(_tests)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cc$")
      list(APPEND _tests ${f})
    elseif(NOT f MATCHES "/main\\.cc$")
      list(APPEND _srcs ${f})
    endif()
  endforeach()
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC brimvale_options ${ARGN})
  target_compile_definitions(${name} PRIVATE
    BRIMVALE_VERSION="${PROJECT_VERSION}")
  if(BRIMVALE_BUILD_TESTS)
    foreach(t IN LISTS _tests)
      # Test executables are named after their folder too, so that two
      # folders may each have a foo_test.cc.
      get_filename_component(_base ${t} NAME_WE)
      string(REPLACE "brimvale_" "" _folder ${name})
      set(_tn ${_folder}_${_base})
      add_executable(${_tn} ${t})
      target_link_libraries(${_tn} PRIVATE ${name} brimvale_build_config brimvale_test_support GTest::gtest GTest::gtest_main)
      brimvale_discover_tests(${_tn} ${t} unit)
    endforeach()
  endif()
endfunction()

if(BRIMVALE_BUILD_FUZZ)
  # Every library is instrumented for coverage so the fuzzers see inside it.
  target_compile_options(brimvale_options INTERFACE -fsanitize=fuzzer-no-link)
  # clang 16 implements the conditionally trivial special members that
  # libstdc++ 12's <expected> needs, but still reports concepts as 201907,
  # which hides std::expected. Tell the library what the compiler can do.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(brimvale_options INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()
