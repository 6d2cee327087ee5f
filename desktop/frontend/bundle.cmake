# Bundles the page's sources into OUT (index.html, main.js, main.css) with esbuild from MODULES,
# the node_modules folder that the install step fills with `npm ci` of this folder's lock file.
# Run at build time: cmake -DSRC=… -DOUT=… -DMODULES=… -P this file.
set(esbuild "${MODULES}/.bin/esbuild")
if(NOT EXISTS "${esbuild}")
  message(FATAL_ERROR "esbuild is missing at ${esbuild}: run scripts/install-deps.sh, which runs npm ci for desktop/frontend")
endif()
# A file left from an older bundle would be embedded as well.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "NODE_PATH=${MODULES}"
          "${esbuild}" "${SRC}/src/main.js" --bundle --minify --format=iife --target=es2020 --charset=utf8
          --legal-comments=none "--outdir=${OUT}" --log-level=warning
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild failed (${rc})")
endif()
file(COPY "${SRC}/src/index.html" DESTINATION "${OUT}")
