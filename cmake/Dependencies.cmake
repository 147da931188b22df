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

# Libraries linked from their static archive in a lean link (QV_LEAN_LINK), when Debian
# ships one: each is self-contained (it needs only the C and C++ run-times and threads),
# so the program carries the code it uses instead of loading the whole shared object.
set(QV_STATIC_ARCHIVE_RE2 libre2.a)
set(QV_STATIC_ARCHIVE_UTF8PROC libutf8proc.a)
set(QV_STATIC_ARCHIVE_yaml-cpp libyaml-cpp.a)
# libcrypto's archive brings only the digests in use, where the shared object costs
# thousands of relocations at every start.
set(QV_STATIC_ARCHIVE_CRYPTO libcrypto.a)
# libssl likewise: binding its symbols was most of a short command's start-up.
set(QV_STATIC_ARCHIVE_SSL libssl.a)

# Points the imported `target` at its static archive when the lean link asks for it and
# the archive exists; otherwise leaves it alone.
# Shared packages cannot take Debian's archives, which hold no position-independent code.
function(qv_prefer_static_archive target key)
  if(NOT QV_LEAN_LINK OR QV_SHARED_PACKAGES OR NOT DEFINED QV_STATIC_ARCHIVE_${key})
    return()
  endif()
  find_library(QV_ARCHIVE_${key} NAMES ${QV_STATIC_ARCHIVE_${key}})
  if(NOT QV_ARCHIVE_${key})
    return()
  endif()
  qv_find_dependency(Threads::Threads)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${QV_ARCHIVE_${key}} Threads::Threads)
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${QV_ARCHIVE_${key}})
    foreach(c IN LISTS configs)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${c} ${QV_ARCHIVE_${key}})
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
  endif()
endfunction()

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
  elseif(target STREQUAL "qv_fmt")
    # fmt as the packages use it. A lean link compiles fmt's compiled part once into a
    # static library of ours (Debian has no static archive of it), so the shipped
    # executable can carry its own C++ run-time and load no C++ shared object at all.
    # Not header-only: that would make every translation unit large enough for GCC to
    # cap its inlining (third_party/fmt/fmt_compiled.cpp).
    qv_find_dependency(fmt::fmt)
    if(QV_LEAN_LINK)
      add_library(qv_fmt ${QV_PACKAGE_KIND} ${PROJECT_SOURCE_DIR}/third_party/fmt/fmt_compiled.cpp)
      target_include_directories(qv_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
    else()
      add_library(qv_fmt INTERFACE)
      target_link_libraries(qv_fmt INTERFACE fmt::fmt)
    endif()
  elseif(target MATCHES "^OpenSSL::")
    find_package(OpenSSL REQUIRED GLOBAL)
    qv_prefer_static_archive(OpenSSL::Crypto CRYPTO)
    qv_prefer_static_archive(OpenSSL::SSL SSL)
  elseif(target STREQUAL "CURL::libcurl")
    find_package(CURL REQUIRED GLOBAL)
  elseif(target STREQUAL "qv_curl_headers")
    # libcurl's headers without the library: the program loads it on first use
    # (src/platform/curl_library.hpp).
    qv_find_dependency(CURL::libcurl)
    add_library(qv_curl_headers INTERFACE)
    target_include_directories(qv_curl_headers SYSTEM INTERFACE
      $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
  elseif(target STREQUAL "ZLIB::ZLIB")
    find_package(ZLIB REQUIRED GLOBAL)
  elseif(target STREQUAL "yaml-cpp")
    find_package(yaml-cpp REQUIRED CONFIG GLOBAL)
    qv_prefer_static_archive(yaml-cpp yaml-cpp)
  elseif(target STREQUAL "CLI11::CLI11")
    find_package(CLI11 REQUIRED CONFIG GLOBAL)
  elseif(target MATCHES "^Boost::")
    find_package(Boost 1.81 REQUIRED CONFIG GLOBAL)
  elseif(target MATCHES "^protobuf::")
    find_package(Protobuf REQUIRED GLOBAL)
  elseif(target MATCHES "^gRPC::")
    # gRPC's config looks for protobuf itself; a note about c-ares on the way is harmless.
    find_package(gRPC CONFIG REQUIRED GLOBAL)
  elseif(target STREQUAL "qv_tree_sitter")
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TreeSitter.cmake)
  elseif(target MATCHES "^PkgConfig::(.+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT DEFINED QV_PKGCONFIG_${name})
      message(FATAL_ERROR "${target}: no pkg-config module is known for it; add QV_PKGCONFIG_${name} to cmake/Dependencies.cmake")
    endif()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${QV_PKGCONFIG_${name}})
    qv_prefer_static_archive(${target} ${name})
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
