# Tree-sitter runtime and the Go, JavaScript, TypeScript and TSX grammars, from the pinned npm
# sources. They are built optimised and without sanitizer instrumentation in every build
# type: the parsers are hot, generated C that we do not debug, and a Debug build of them
# makes whole-workspace parses many times slower.
#
# Target: qv_tree_sitter (static library; <tree_sitter/api.h> on its public include path).
# The grammars are reached through tree_sitter_go(), tree_sitter_javascript(),
# tree_sitter_typescript() and tree_sitter_tsx().

set(QV_TS_DIR ${QV_NPM_DIR}/tree-sitter/vendor/tree-sitter/lib)
foreach(f ${QV_TS_DIR}/src/lib.c
          ${QV_NPM_DIR}/tree-sitter-go/src/parser.c
          ${QV_NPM_DIR}/tree-sitter-javascript/src/parser.c
          ${QV_NPM_DIR}/tree-sitter-typescript/typescript/src/parser.c
          ${QV_NPM_DIR}/tree-sitter-typescript/tsx/src/parser.c)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "tree-sitter: ${f} is missing; run scripts/setup.sh (npm ci in third_party/npm)")
  endif()
endforeach()

# Plain optimised C: the directory-wide sanitizer and debug flags are replaced.
set(QV_TS_C_OPTIONS -O2 -g0 -w -fno-sanitize=all)

function(qv_ts_object name)
  cmake_parse_arguments(O "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} OBJECT ${O_SOURCES})
  set_target_properties(${name} PROPERTIES
    COMPILE_OPTIONS "${QV_TS_C_OPTIONS}"
    C_STANDARD 11
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PRIVATE ${O_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${O_DEFINES})
endfunction()

qv_ts_object(qv_ts_runtime
  SOURCES ${QV_TS_DIR}/src/lib.c
  INCLUDES ${QV_TS_DIR}/include ${QV_TS_DIR}/src
  DEFINES _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
qv_ts_object(qv_ts_go
  SOURCES ${QV_NPM_DIR}/tree-sitter-go/src/parser.c
  INCLUDES ${QV_NPM_DIR}/tree-sitter-go/src)
qv_ts_object(qv_ts_javascript
  SOURCES ${QV_NPM_DIR}/tree-sitter-javascript/src/parser.c ${QV_NPM_DIR}/tree-sitter-javascript/src/scanner.c
  INCLUDES ${QV_NPM_DIR}/tree-sitter-javascript/src)
qv_ts_object(qv_ts_typescript
  SOURCES ${QV_NPM_DIR}/tree-sitter-typescript/typescript/src/parser.c
          ${QV_NPM_DIR}/tree-sitter-typescript/typescript/src/scanner.c
  INCLUDES ${QV_NPM_DIR}/tree-sitter-typescript/typescript/src)
# TypeScript with JSX: .tsx and .jsx files.
qv_ts_object(qv_ts_tsx
  SOURCES ${QV_NPM_DIR}/tree-sitter-typescript/tsx/src/parser.c
          ${QV_NPM_DIR}/tree-sitter-typescript/tsx/src/scanner.c
  INCLUDES ${QV_NPM_DIR}/tree-sitter-typescript/tsx/src)

add_library(qv_tree_sitter STATIC
  $<TARGET_OBJECTS:qv_ts_runtime> $<TARGET_OBJECTS:qv_ts_go>
  $<TARGET_OBJECTS:qv_ts_javascript> $<TARGET_OBJECTS:qv_ts_typescript>
  $<TARGET_OBJECTS:qv_ts_tsx>)
set_target_properties(qv_tree_sitter PROPERTIES LINKER_LANGUAGE C)
target_include_directories(qv_tree_sitter SYSTEM PUBLIC ${QV_TS_DIR}/include)
