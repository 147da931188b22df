# Build conventions shared by every package.
#
# qv_package(<name> [DEPS <package>...] [LIBS <target>...])
#   One static library per folder under src/. <name> is the folder relative to src/
#   ("base", "agent/session"); the target is qv_<name with / replaced by _>.
#   DEPS lists lower packages only; qv_check_layering() refuses an #include of any
#   package that is not a (transitive) dependency.
#   Sources: every *.cpp of the folder; files ending in _posix.cpp are built on
#   POSIX systems only, files ending in _windows.cpp on Windows only.

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

# Paths inside debug info relative to the tree, so a fresh clone elsewhere hits ccache.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set(QV_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)
# -Wrestrict gives false positives on std::string at -O2 with GCC 12.
set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
# Warnings are errors in Debug builds (CI and development); optimised builds keep them
# as warnings, since GCC 12 reports false positives at -O2.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND QV_WARNINGS -Werror)
endif()
set_property(GLOBAL PROPERTY QV_PACKAGES "")

function(qv_target_name out name)
  string(REPLACE "/" "_" t "${name}")
  set(${out} "qv_${t}" PARENT_SCOPE)
endfunction()

# Package names ("agent/session") or existing targets, as target names.
function(qv_dep_targets out)
  set(result "")
  foreach(d IN LISTS ARGN)
    if(TARGET ${d})
      list(APPEND result ${d})
    else()
      qv_target_name(dt ${d})
      list(APPEND result ${dt})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(qv_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  qv_target_name(target ${name})
  set(dep_targets "")
  foreach(d IN LISTS P_DEPS)
    qv_target_name(dt ${d})
    if(NOT TARGET ${dt})
      message(FATAL_ERROR "package ${name} depends on ${d}, which is not built before it")
    endif()
    list(APPEND dep_targets ${dt})
  endforeach()
  if(srcs OR P_EXTRA_SOURCES)
    add_library(${target} STATIC ${srcs} ${P_EXTRA_SOURCES})
    target_include_directories(${target} PUBLIC ${QV_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
    target_compile_options(${target} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${target} PUBLIC ${dep_targets} ${P_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QV_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${dep_targets} ${P_LIBS})
  endif()
  # Transitive set of allowed packages, for the layering check.
  set(allowed ${name})
  foreach(d IN LISTS P_DEPS)
    get_property(da GLOBAL PROPERTY QV_ALLOWED_${d})
    list(APPEND allowed ${da})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QV_ALLOWED_${name} ${allowed})
  set_property(GLOBAL PROPERTY QV_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QV_PACKAGES ${name})
endfunction()

# Fails the configure step when a package includes a header of a package it does not
# depend on (an upward or sideways dependency).
function(qv_check_layering)
  get_property(pkgs GLOBAL PROPERTY QV_PACKAGES)
  # Longest names first so "agent/session" wins over "agent".
  list(SORT pkgs COMPARE STRING ORDER DESCENDING)
  foreach(p IN LISTS pkgs)
    get_property(dir GLOBAL PROPERTY QV_DIR_${p})
    get_property(allowed GLOBAL PROPERTY QV_ALLOWED_${p})
    file(GLOB files ${dir}/*.cpp ${dir}/*.hpp)
    foreach(f IN LISTS files)
      file(STRINGS ${f} incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS incs)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
        get_filename_component(incdir "${inc}" DIRECTORY)
        if(incdir STREQUAL "")
          continue()
        endif()
        set(owner "")
        foreach(q IN LISTS pkgs)
          if(incdir STREQUAL q)
            set(owner ${q})
            break()
          endif()
        endforeach()
        if(owner AND NOT owner IN_LIST allowed)
          message(FATAL_ERROR "layering: ${f} (package ${p}) includes \"${inc}\" of package ${owner}, which ${p} does not depend on")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# qv_test(<name> [DEPS <target>...]): one test executable from every *_test.cpp in the
# current folder, linked with GoogleTest and the shared test support.
function(qv_test name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  qv_dep_targets(dep_targets ${T_DEPS})
  add_executable(${name} ${srcs} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${dep_targets} qv_test_support GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QV_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
