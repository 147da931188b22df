# cmake -DQV_ROOT=<source root> -DWORK=<scratch folder> [-DGENERATOR=<name>] -P layering_check.cmake
#
# Builds a small tree of packages with the project's own cmake/ files:
#   low            (no deps)
#   high/sub       DEPS low         a sub-package inside high's folder
#   high           DEPS low high/sub, with high/util/ a plain sub-folder of high
#   tests/low, tests/high/sub, bench/low
# The clean tree must configure; each case adds one include the layering forbids and the
# configure step must fail naming the file.

if(NOT QV_ROOT OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DQV_ROOT=<source root> -DWORK=<scratch folder> -P layering_check.cmake")
endif()
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()

function(write_tree root)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(layering_fixture LANGUAGES ${FIXTURE_LANGUAGES})
set(QV_BUILD_TESTS ${FIXTURE_FULL})
set(QV_BUILD_BENCH ${FIXTURE_FULL})
include(${QV_ROOT}/cmake/Quorvane.cmake)
include(${QV_ROOT}/cmake/Dependencies.cmake)
add_subdirectory(src/low)
add_subdirectory(src/high/sub)
add_subdirectory(src/high)
add_library(qv_test_support INTERFACE)
add_subdirectory(tests/low)
add_subdirectory(tests/high/sub)
add_subdirectory(bench/low)
qv_check_layering()
]=])
  file(WRITE ${root}/src/low/CMakeLists.txt "qv_package(low LIBS PkgConfig::UUID)\n")
  file(WRITE ${root}/src/low/low.hpp "// Lowest package.\n#pragma once\nint Low();\n")
  file(WRITE ${root}/src/low/low.cpp "#include \"low/low.hpp\"\n#include <vector>\nint Low() { return 1; }\n")
  file(WRITE ${root}/src/high/sub/CMakeLists.txt "qv_package(high/sub DEPS low)\n")
  file(WRITE ${root}/src/high/sub/sub.hpp "#pragma once\n#include \"low/low.hpp\"\n")
  file(WRITE ${root}/src/high/CMakeLists.txt "qv_package(high DEPS low high/sub)\n")
  file(WRITE ${root}/src/high/high.hpp "#pragma once\n#include \"high/sub/sub.hpp\"\n#include \"high/util/util.hpp\"\n")
  file(WRITE ${root}/src/high/high.cpp "#include \"high/high.hpp\"\n#include <low/low.hpp>\n")
  file(WRITE ${root}/src/high/util/util.hpp "#pragma once\n#include \"low/low.hpp\"\n")
  file(WRITE ${root}/tests/low/CMakeLists.txt "qv_test(low_test DEPS low)\n")
  file(WRITE ${root}/tests/low/low_test.cpp "#include \"low/low.hpp\"\n#include \"support/fixtures.hpp\"\n")
  file(WRITE ${root}/tests/high/sub/CMakeLists.txt "qv_test(sub_test DEPS high/sub)\n")
  file(WRITE ${root}/tests/high/sub/sub_test.cpp "#include \"high/sub/sub.hpp\"\n")
  file(WRITE ${root}/bench/low/CMakeLists.txt "qv_bench(low_bench SOURCES low_bench.cpp DEPS low)\n")
  file(WRITE ${root}/bench/low/low_bench.cpp "#include \"low/low.hpp\"\n")
endfunction()

# Configures `root`; sets `rc` and `out` in the caller. `full`: with a compiler and the
# test libraries, through the generate step; otherwise the configure step alone, which is
# where the layering check runs (and much cheaper).
function(configure root full)
  if(full)
    set(args -DFIXTURE_LANGUAGES=CXX -DFIXTURE_FULL=ON)
  else()
    set(args -DFIXTURE_LANGUAGES=NONE -DFIXTURE_FULL=OFF)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build -G ${GENERATOR} -DQV_ROOT=${QV_ROOT} ${args}
    RESULT_VARIABLE code OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(rc ${code} PARENT_SCOPE)
  set(out "${o}${e}" PARENT_SCOPE)
endfunction()

set(failures 0)

# The clean tree configures, and only the libraries it names are looked for.
write_tree(${WORK}/clean)
configure(${WORK}/clean ON)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "clean tree: configure failed:\n${out}")
  math(EXPR failures "${failures} + 1")
else()
  file(READ ${WORK}/clean/build/CMakeCache.txt cache)
  string(FIND "${cache}" "pkgcfg_lib_UUID_uuid:" at)
  if(at EQUAL -1)
    message(SEND_ERROR "clean tree: the library its package names was not looked for")
    math(EXPR failures "${failures} + 1")
  endif()
  foreach(unused yaml-cpp_DIR Boost_DIR pkgcfg_lib_RE2_re2)
    string(FIND "${cache}" "${unused}:" at)
    if(NOT at EQUAL -1)
      message(SEND_ERROR "clean tree: ${unused} was looked for though no package names it")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endif()

# case name | file to extend or create | line added | text the error must contain
set(cases
  "package_upward|src/low/low.cpp|#include \"high/high.hpp\"|low.cpp (package low) includes \"high/high.hpp\""
  "plain_subfolder|src/low/detail/extra.hpp|#include \"high/util/util.hpp\"|extra.hpp (package low) includes \"high/util/util.hpp\" of package high"
  "subpackage_to_parent|src/high/sub/sub.hpp|#include \"high/util/util.hpp\"|sub.hpp (package high/sub) includes \"high/util/util.hpp\" of package high"
  "test_upward|tests/low/low_test.cpp|#include \"high/sub/sub.hpp\"|low_test.cpp (test low_test) includes \"high/sub/sub.hpp\" of package high/sub"
  "test_subfolder_to_parent|tests/high/sub/sub_test.cpp|#include \"high/high.hpp\"|sub_test.cpp (test sub_test) includes \"high/high.hpp\""
  "bench_upward_angle|bench/low/low_bench.cpp|#include <high/high.hpp>|low_bench.cpp (benchmark low_bench) includes \"high/high.hpp\""
)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 file)
  list(GET f 2 line)
  list(GET f 3 want)
  set(root ${WORK}/${name})
  write_tree(${root})
  file(APPEND ${root}/${file} "${line}\n")
  configure(${root} OFF)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  string(FIND "${flat}" "${want}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(SEND_ERROR "${name}: configure should fail with \"${want}\" (exit ${rc}):\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering case(s) failed")
endif()
