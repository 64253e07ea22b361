# The page as the program embeds it: the ES modules of desktop/ui/src bundled into one classic
# script "app.js" (esbuild, pinned by desktop/ui/package-lock.json and installed by
# scripts/install-deps.sh), laid beside "index.html", "style.css" and "icon.svg" in
# QUIL_UI_PAGE_DIR. quil_ui_page(VAR) adds the build step in the calling folder and sets VAR
# to the four files, for the embedding step and for the tests that read the built page.
set(QUIL_UI_DIR ${PROJECT_SOURCE_DIR}/desktop/ui)
find_program(QUIL_NODE_FOR_PAGE node)
set(QUIL_ESBUILD ${QUIL_UI_DIR}/node_modules/esbuild/bin/esbuild)
if(NOT QUIL_NODE_FOR_PAGE OR NOT EXISTS ${QUIL_ESBUILD})
  message(FATAL_ERROR "The page's bundler is not installed: run scripts/install-deps.sh, or "
    "(cd desktop/ui && npm ci --ignore-scripts --no-audit --no-fund)")
endif()

function(quil_ui_page files_var)
  file(GLOB modules CONFIGURE_DEPENDS ${QUIL_UI_DIR}/src/*.js)
  set(out ${QUIL_UI_PAGE_DIR})
  # Strict mode for the whole script, as the modules had it; no minifying, so what the web
  # view runs reads like its sources.
  add_custom_command(OUTPUT ${out}/app.js
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${QUIL_NODE_FOR_PAGE} ${QUIL_ESBUILD} src/main.js --bundle --format=iife --charset=utf8
            --legal-comments=none "--banner:js=\"use strict\";" --log-level=warning
            --outfile=${out}/app.js
    DEPENDS ${modules} ${QUIL_UI_DIR}/package-lock.json
    WORKING_DIRECTORY ${QUIL_UI_DIR}
    COMMENT "Bundling the page's script"
    VERBATIM)
  set(files ${out}/app.js)
  foreach(name index.html style.css icon.svg)
    add_custom_command(OUTPUT ${out}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUIL_UI_DIR}/${name} ${out}/${name}
      DEPENDS ${QUIL_UI_DIR}/${name}
      VERBATIM)
    list(APPEND files ${out}/${name})
  endforeach()
  set(${files_var} ${files} PARENT_SCOPE)
endfunction()
