# Build conventions shared by every package.
#
# qv_package(<name> [DEPS <package>...] [LIBS <target>...])
#   One library per folder under src/ (static, or shared with QV_SHARED_PACKAGES). <name> is the folder relative to src/
#   ("base", "agent/session"); the target is qv_<name with / replaced by _>.
#   DEPS lists lower packages only; LIBS names third-party targets, each looked for
#   (cmake/Dependencies.cmake) when the first package names it.
#   Sources: every *.cpp of the folder; files ending in _posix.cpp are built on
#   POSIX systems only, files ending in _windows.cpp on Windows only.
#
# qv_test(<name> [DEPS <package or target>...] [SOURCES <file>...])
#   One GoogleTest program from every *_test.cpp of the folder (tests/<package>).
# qv_bench(<name> SOURCES <file>... [DEPS <package or target>...])
#   One Google Benchmark program (bench/<folder>), landing in <build>/bench/<name>.
#
# Layering: qv_check_layering(), run once at the end of the configure step, fails it when
# a file includes ("..." or <...>) a header of a package it may not use:
#   - src/<package>, with every sub-folder that is not a package of its own: the package
#     and its (transitive) DEPS;
#   - tests/<package> and bench/<package>: the same set as src/<package>, plus the shared
#     test support; a folder not named after a package (tests/support_test,
#     bench/usage) gets the packages of its DEPS and theirs;
#   - anything else that registers itself with qv_layering_scope() (tests/support, fuzz/).

# QV_PCH: precompiled headers, one shared by the packages (with QV_SHARED_PACKAGES, where
# all of them are compiled alike) and one by the test programs (tests/support): the
# standard library, JSON and fmt headers nearly every file includes, which were about
# half of compiling one. On with clang, which checks that a header built for one target
# suits another.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(qv_pch_default ON)
else()
  set(qv_pch_default OFF)
endif()
option(QV_PCH "Precompile the headers most files include" ${qv_pch_default})

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
  if(QV_PCH)
    # The compiler cache takes files built with a precompiled header only when told
    # which of its checks to relax.
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QV_CCACHE})
  endif()
endif()

# Paths inside debug info relative to the tree, so a fresh clone elsewhere hits ccache.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' static records (every check's source location) carry millions of
  # pointers; a position-independent test program pays a relocation for each of them at
  # every start and on disk (about a quarter of its size). The shipped build stays
  # position-independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(QV_SANITIZE_THREAD)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_SANITIZE_THREAD and QV_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# QV_SHARED_PACKAGES: every package is a shared library (position-independent code
# throughout, so the libraries of our own that several packages link can go into them).
# Calls inside a library are bound as in a static link, so the optimiser inlines across
# them as it does in the shipped program, and the loader has no symbol to look up for
# them (a third of a sanitized program's start went to those look-ups).
if(QV_SHARED_PACKAGES)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fno-semantic-interposition)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
  set(QV_PACKAGE_KIND SHARED)
else()
  set(QV_PACKAGE_KIND STATIC)
endif()

# QV_LEAN_LINK: the executables are linked for start-up speed, which on a machine where
# page faults are dear is mostly the dynamic loader's work. --as-needed drops libraries
# nothing uses, the relative relocations are packed, and cmake/Dependencies.cmake links
# the static archives of self-contained libraries. The executables stay
# position-independent, so their code keeps a random address. Sanitizer builds keep
# the ordinary link. Every function gets a section of its own, so that a program can
# place the code its start runs together (qv_startup_code_order).
if(QV_LEAN_LINK)
  if(QV_SANITIZE OR QV_SANITIZE_THREAD OR QV_FUZZ)
    message(FATAL_ERROR "QV_LEAN_LINK cannot be combined with sanitizers or fuzzing")
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_link_options(LINKER:--as-needed LINKER:-O1 LINKER:-z,pack-relative-relocs)
    add_compile_options(-ffunction-sections)
  endif()
endif()

# A lean link of `target` places the functions cmake/startup_code.ld names (the code the
# short commands run; scripts/startup-order.sh writes the list) at the start of its
# text, with main and the static initialisers. The kernel maps code a 64 KB block at a
# time on first touch: start-up code spread over the whole text took a page fault for
# most blocks it ran in. GNU ld only: its default script for this link, with the list
# included at the head of .text (an output section of another name would hide those
# functions from tools that read only .text, such as valgrind).
function(qv_startup_code_order target)
  if(NOT QV_LEAN_LINK OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  set(list ${PROJECT_SOURCE_DIR}/cmake/startup_code.ld)
  set(script ${CMAKE_BINARY_DIR}/startup_code_link.ld)
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/qv_link_script_probe.cpp)
  file(WRITE ${probe} "int main() { return 0; }\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -Wl,--verbose -Wl,-z,pack-relative-relocs ${probe}
                          -o ${CMAKE_BINARY_DIR}/CMakeFiles/qv_link_script_probe
                  OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE failed)
  # The default script is printed between two lines of "=" signs.
  string(REGEX MATCH "\n=+\n(.*)\n=+\n" found "${verbose}")
  set(default "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\n  [.]text +:\n  {\n" head "${default}")
  if(failed OR NOT head)
    message(STATUS "Start-up code order: no GNU ld default script; the program's code keeps the default order")
    return()
  endif()
  string(REPLACE "${head}" "${head}    INCLUDE \"${list}\"\n" ordered "${default}")
  file(WRITE ${script} "${ordered}\n")
  target_link_options(${target} PRIVATE LINKER:-T,${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list} ${script})
endfunction()

# QV_FUZZ: every library carries libFuzzer's coverage hooks; the programs in fuzz/ link
# its main(). Clang only (scripts/fuzz.sh).
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "QV_FUZZ needs clang 16 or later (found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION})")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# GCC 12's library declares std::expected only for compilers that report full C++20
# concepts; clang implements what it needs from 16 on but reports the full value only
# from 19 on. (scripts/fuzz.sh and scripts/check-dangling.sh build with clang 16.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang builds need clang 16 or later (found ${CMAKE_CXX_COMPILER_VERSION})")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined;-D__cpp_concepts=202002L>")
endif()

set(QV_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)
set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# -Wrestrict gives false positives on std::string at -O2 with GCC 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QV_WARNINGS -Wno-restrict)
endif()
# clang's warnings about views and references that outlive what they point at (on by
# default; named so that a global -Wno-... cannot quietly drop them).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QV_WARNINGS -Wdangling -Wdangling-gsl -Wreturn-stack-address)
endif()
# Warnings are errors in Debug builds (CI and development); optimised builds keep them
# as warnings, since GCC 12 reports false positives at -O2.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND QV_WARNINGS -Werror)
endif()
# The tests' own code (test programs and tests/support) is not optimised in optimised
# trees: the code under test keeps the flags it ships with, and the tests compile in
# half the time.
set(QV_TEST_CODE_OPTIONS "")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QV_TEST_CODE_OPTIONS -O0)
endif()
# QV_UNITY_BUILD: a package's files are compiled together, up to 16 in one unit: the
# headers they share, and in a Debug tree little else, are then compiled once per unit.
# scripts/test.sh turns it on for the sanitized tree. Optimised trees keep it off: GCC
# bounds its inlining by the size of a unit, and the shipped program built this way
# started and tokenised a third slower. The files of a package must not define two
# things of one name at namespace scope, even in an anonymous namespace: a shared
# helper goes into a header (src/base for idioms).
option(QV_UNITY_BUILD "Compile a package's files together, up to 16 per unit" OFF)
# GCC takes every file of a unit but the unit itself for a header, and warns of a class
# whose member's type lives in the file's anonymous namespace.
if(QV_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QV_WARNINGS -Wno-subobject-linkage)
endif()
set_property(GLOBAL PROPERTY QV_PACKAGES "")

function(qv_target_name out name)
  string(REPLACE "/" "_" t "${name}")
  set(${out} "qv_${t}" PARENT_SCOPE)
endfunction()

# Package names ("agent/session") or existing targets, as target names. Third-party
# targets are looked for on first use.
function(qv_dep_targets out)
  set(result "")
  foreach(d IN LISTS ARGN)
    qv_find_dependency(${d})
    if(TARGET ${d})
      list(APPEND result ${d})
    else()
      qv_target_name(dt ${d})
      list(APPEND result ${dt})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The precompiled header the packages share, made with the first package.
function(qv_package_pch)
  if(TARGET qv_package_pch)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/pch_anchor.cpp "")
  add_library(qv_package_pch OBJECT ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
  set_target_properties(qv_package_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(qv_package_pch PRIVATE ${QV_WARNINGS} -pthread)
  target_precompile_headers(qv_package_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <expected> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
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
  foreach(l IN LISTS P_LIBS)
    qv_find_dependency(${l})
  endforeach()
  if(srcs OR P_EXTRA_SOURCES)
    add_library(${target} ${QV_PACKAGE_KIND} ${srcs} ${P_EXTRA_SOURCES})
    if(QV_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
    if(QV_PCH AND QV_SHARED_PACKAGES)
      qv_package_pch()
      target_precompile_headers(${target} REUSE_FROM qv_package_pch)
      target_compile_options(${target} PRIVATE -pthread)
    endif()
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
  set_property(GLOBAL PROPERTY QV_PACKAGE_OF_${target} ${name})
  set_property(GLOBAL APPEND PROPERTY QV_PACKAGES ${name})
  qv_layering_scope("package ${name}" DIR ${CMAKE_CURRENT_SOURCE_DIR} ALLOWED ${allowed})
endfunction()

# The packages (with theirs) that package names or package targets among `deps` allow.
function(qv_allowed_of out)
  set(result "")
  foreach(d IN LISTS ARGN)
    get_property(pkg GLOBAL PROPERTY QV_PACKAGE_OF_${d})
    if(NOT pkg)
      set(pkg ${d})
    endif()
    get_property(da GLOBAL PROPERTY QV_ALLOWED_${pkg})
    list(APPEND result ${da})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The allowed set of a tests/ or bench/ folder: that of the package the folder is named
# after (tests/agent/session -> agent/session), else that of the folder's DEPS.
function(qv_folder_allowed out root)
  file(RELATIVE_PATH rel ${root} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(named GLOBAL PROPERTY QV_ALLOWED_${rel})
  if(named)
    set(${out} ${named} PARENT_SCOPE)
  else()
    qv_allowed_of(deps_allowed ${ARGN})
    set(${out} ${deps_allowed} PARENT_SCOPE)
  endif()
endfunction()

# qv_layering_scope(<label> DIR <folder> | FILES <file>... ALLOWED <package>...)
# Files whose includes qv_check_layering() checks against the ALLOWED packages. A DIR
# covers its sub-folders too, except those that are scopes of their own.
function(qv_layering_scope label)
  cmake_parse_arguments(S "" "DIR" "FILES;ALLOWED" ${ARGN})
  get_property(count GLOBAL PROPERTY QV_LAYER_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY QV_LAYER_COUNT ${count})
  set_property(GLOBAL PROPERTY QV_LAYER_LABEL_${count} "${label}")
  set_property(GLOBAL PROPERTY QV_LAYER_DIR_${count} "${S_DIR}")
  set_property(GLOBAL PROPERTY QV_LAYER_FILES_${count} "${S_FILES}")
  set_property(GLOBAL PROPERTY QV_LAYER_ALLOWED_${count} "${S_ALLOWED}")
endfunction()

# Fails the configure step when a file of a scope includes a header of a package outside
# its allowed set (an upward or sideways dependency). A header belongs to the package
# with the longest name that is a prefix of its folder: "agent/session/x.hpp" to
# agent/session, "agent/util/x.hpp" to agent.
function(qv_check_layering)
  get_property(pkgs GLOBAL PROPERTY QV_PACKAGES)
  list(SORT pkgs COMPARE STRING ORDER DESCENDING)  # "agent/session" before "agent"
  get_property(count GLOBAL PROPERTY QV_LAYER_COUNT)
  if(NOT count)
    return()
  endif()
  set(dirs "")
  foreach(i RANGE 1 ${count})
    get_property(d GLOBAL PROPERTY QV_LAYER_DIR_${i})
    if(d)
      list(APPEND dirs ${d})
    endif()
  endforeach()
  foreach(i RANGE 1 ${count})
    get_property(label GLOBAL PROPERTY QV_LAYER_LABEL_${i})
    get_property(dir GLOBAL PROPERTY QV_LAYER_DIR_${i})
    get_property(files GLOBAL PROPERTY QV_LAYER_FILES_${i})
    get_property(allowed GLOBAL PROPERTY QV_LAYER_ALLOWED_${i})
    if(dir)
      file(GLOB_RECURSE all ${dir}/*.cpp ${dir}/*.hpp ${dir}/*.h ${dir}/*.inc)
      # Files of a sub-folder that is a scope of its own are checked there.
      set(inner "")
      foreach(other IN LISTS dirs)
        string(FIND "${other}" "${dir}/" at)
        if(at EQUAL 0)
          list(APPEND inner "${other}/")
        endif()
      endforeach()
      set(files "")
      foreach(f IN LISTS all)
        set(keep TRUE)
        foreach(o IN LISTS inner)
          string(FIND "${f}" "${o}" at)
          if(at EQUAL 0)
            set(keep FALSE)
            break()
          endif()
        endforeach()
        if(keep)
          list(APPEND files ${f})
        endif()
      endforeach()
    endif()
    foreach(f IN LISTS files)
      file(STRINGS ${f} incs REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS incs)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" inc "${line}")
        set(owner "")
        foreach(q IN LISTS pkgs)
          string(FIND "${inc}" "${q}/" at)
          if(at EQUAL 0)
            set(owner ${q})
            break()
          endif()
        endforeach()
        if(owner AND NOT owner IN_LIST allowed)
          message(FATAL_ERROR "layering: ${f} (${label}) includes \"${inc}\" of package ${owner}, which it may not use")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# qv_module(<name> SOURCES <file>... LIBS <target>...): a module the program loads at run
# time, named <name>.so: it carries its own copies of the libraries it links, hidden, and
# exports only its entry point (the libraries must then be built position-independent).
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE LINKER:--exclude-libs,ALL)
  # clang's sanitizer runtime lives in the program only, so a sanitized module leaves its
  # symbols for the program to supply.
  if(NOT (QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE LINKER:--no-undefined)
  endif()
endfunction()

# qv_test(<name> [PROGRAM] [DEPS <target>...] [SOURCES <file>...] [SHARDS <n>]): one test
# executable from every *_test.cpp in the current folder, linked with GoogleTest and the
# shared test support. PROGRAM marks the tests that run the program itself, which a tree
# with QV_TESTS=program builds alone (the others stay declared, outside its build). With
# SHARDS its tests run as n ctest tests <name>_1 .. <name>_n, each a GoogleTest shard of the
# program, so a long program spreads over the run's cores and each part stays well within
# the time limit.
function(qv_test name)
  cmake_parse_arguments(T "PROGRAM" "SHARDS" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  qv_dep_targets(dep_targets ${T_DEPS})
  set(skipped FALSE)
  if(QV_TESTS STREQUAL "program" AND NOT T_PROGRAM)
    set(skipped TRUE)
    add_executable(${name} EXCLUDE_FROM_ALL ${srcs} ${T_SOURCES})
  else()
    add_executable(${name} ${srcs} ${T_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${QV_WARNINGS} ${QV_TEST_CODE_OPTIONS})
  if(TARGET qv_test_pch)
    target_precompile_headers(${name} REUSE_FROM qv_test_pch)
    # The shared header is built with threads on; a target must match it.
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${dep_targets} qv_test_support GTest::gmock GTest::gtest_main)
  set(env "QV_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(skipped)
  elseif(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      add_test(NAME ${name}_${n} COMMAND ${name} --gtest_brief=1)
      # A fresh tree has no timings yet: the long programs' shards start first.
      set_tests_properties(${name}_${n} PROPERTIES COST 1000
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      if(T_PROGRAM)
        # A shard of the program's tests keeps several processes of the program busy at
        # once (a sidecar or daemon, its clients, git, servers): it takes the slots of
        # three tests of the run, so a run of twice as many tests as CPUs does not starve
        # the programs under test past the time limit.
        set_tests_properties(${name}_${n} PROPERTIES PROCESSORS 3)
      endif()
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  endif()
  qv_folder_allowed(allowed ${PROJECT_SOURCE_DIR}/tests ${T_DEPS})
  qv_layering_scope("test ${name}" DIR ${CMAKE_CURRENT_SOURCE_DIR} ALLOWED ${allowed})
endfunction()

# qv_bench(<name> SOURCES <file>... [DEPS <package or target>...]): one benchmark
# program, linked with benchmark::benchmark and its main().
function(qv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT B_SOURCES)
    message(FATAL_ERROR "qv_bench(${name}): no SOURCES")
  endif()
  qv_dep_targets(dep_targets ${B_DEPS})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${dep_targets} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  qv_folder_allowed(allowed ${PROJECT_SOURCE_DIR}/bench ${B_DEPS})
  qv_layering_scope("benchmark ${name}" DIR ${CMAKE_CURRENT_SOURCE_DIR} ALLOWED ${allowed})
endfunction()
