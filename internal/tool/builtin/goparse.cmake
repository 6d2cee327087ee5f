# The Go grammar for tree-sitter comes from the npm package the install step puts under
# VUSK_NPM_DIR; its generated parser is compiled here into a small static library.
set(VUSK_TREE_SITTER_GO_SRC ${VUSK_NPM_DIR}/node_modules/tree-sitter-go/src)
if(NOT EXISTS ${VUSK_TREE_SITTER_GO_SRC}/parser.c)
  message(FATAL_ERROR "tree-sitter-go grammar missing at ${VUSK_TREE_SITTER_GO_SRC}/parser.c: "
                      "run scripts/install-deps.sh to install it")
endif()
if(NOT TARGET vusk_tree_sitter_go)
  vusk_static_pkg(TREE_SITTER tree-sitter)
  add_library(vusk_tree_sitter_go STATIC ${VUSK_TREE_SITTER_GO_SRC}/parser.c)
  target_include_directories(vusk_tree_sitter_go PRIVATE ${VUSK_TREE_SITTER_GO_SRC})
  target_compile_options(vusk_tree_sitter_go PRIVATE -w)
  target_link_libraries(vusk_tree_sitter_go PUBLIC PkgConfig::TREE_SITTER)
endif()
list(APPEND BUILTIN_DEPS vusk_tree_sitter_go)
# The code index's line patterns use RE2.
vusk_static_pkg(RE2 re2)
list(APPEND BUILTIN_DEPS PkgConfig::RE2)
