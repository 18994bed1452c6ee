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
      # A line "// ctest-label: threads" in a test source adds that label, so
      # the thread sanitizer stage runs it too.
      file(STRINGS ${t} _label_line REGEX "^// ctest-label: " LIMIT_COUNT 1)
      set(_labels unit)
      if(_label_line)
        string(REGEX REPLACE "^// ctest-label: *" "" _extra "${_label_line}")
        list(APPEND _labels ${_extra})
      endif()
      gtest_discover_tests(${_tn} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}")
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
