# Third-party libraries; every one comes from Debian packages (see scripts/setup.sh).
#
# A library is looked for only when a package (LIBS), a test, a benchmark or a fuzz
# target (DEPS) first names its target, so the configure step needs only what is in use.
# To use a new library, add its target below and name it in LIBS.

# pkg-config modules by the name of their PkgConfig::<NAME> target.
set(QV_PKGCONFIG_RE2 re2)
set(QV_PKGCONFIG_PCRE2 libpcre2-8)
set(QV_PKGCONFIG_UTF8PROC libutf8proc)
set(QV_PKGCONFIG_MD4C md4c)
set(QV_PKGCONFIG_UUID uuid)

# Finds the library that provides `target` unless it is there already; names that are
# no third-party target (packages, project targets) are left alone. Found targets are
# global, so every folder sees them.
function(qv_find_dependency target)
  if(TARGET ${target})
    return()
  endif()
  if(target STREQUAL "Threads::Threads")
    find_package(Threads REQUIRED GLOBAL)
  elseif(target STREQUAL "nlohmann_json::nlohmann_json")
    find_package(nlohmann_json 3.11 REQUIRED CONFIG GLOBAL)
  elseif(target STREQUAL "fmt::fmt")
    find_package(fmt REQUIRED CONFIG GLOBAL)
  elseif(target MATCHES "^OpenSSL::")
    find_package(OpenSSL REQUIRED GLOBAL)
  elseif(target STREQUAL "CURL::libcurl")
    find_package(CURL REQUIRED GLOBAL)
  elseif(target STREQUAL "yaml-cpp")
    find_package(yaml-cpp REQUIRED CONFIG GLOBAL)
  elseif(target STREQUAL "CLI11::CLI11")
    find_package(CLI11 REQUIRED CONFIG GLOBAL)
  elseif(target MATCHES "^Boost::")
    find_package(Boost 1.81 REQUIRED CONFIG GLOBAL)
  elseif(target STREQUAL "qv_tree_sitter")
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TreeSitter.cmake)
  elseif(target MATCHES "^PkgConfig::(.+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT DEFINED QV_PKGCONFIG_${name})
      message(FATAL_ERROR "${target}: no pkg-config module is known for it; add QV_PKGCONFIG_${name} to cmake/Dependencies.cmake")
    endif()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${QV_PKGCONFIG_${name}})
  endif()
endfunction()

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  qv_find_dependency(Threads::Threads)  # the test support links it
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# npm-provided C sources and data (scripts/setup.sh runs `npm ci` there).
set(QV_NPM_DIR ${PROJECT_SOURCE_DIR}/third_party/npm/node_modules)
