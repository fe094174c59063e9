# The page is a Vite project in web/. When it exists, `npm run build` writes web/dist,
# and the files of web/dist (served under "/") and web/adapter (served under "/__mv/")
# are embedded into the program by tools/embed_assets.

set(QUORIN_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(QUORIN_PAGE_STAMP ${PROJECT_BINARY_DIR}/page-built.stamp)

option(QUORIN_PAGE_BUILD "Build the page with npm as part of the build" ON)

if(QUORIN_PAGE_BUILD AND EXISTS ${QUORIN_WEB_DIR}/package.json)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE QUORIN_PAGE_SOURCES CONFIGURE_DEPENDS
    ${QUORIN_WEB_DIR}/src/*
    ${QUORIN_WEB_DIR}/order-stats/*
    ${QUORIN_WEB_DIR}/public/*)
  add_custom_command(
    OUTPUT ${QUORIN_PAGE_STAMP}
    COMMAND ${NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${QUORIN_PAGE_STAMP}
    WORKING_DIRECTORY ${QUORIN_WEB_DIR}
    DEPENDS ${QUORIN_PAGE_SOURCES} ${QUORIN_WEB_DIR}/package.json ${QUORIN_WEB_DIR}/index.html
            ${QUORIN_WEB_DIR}/vite.config.js ${QUORIN_WEB_DIR}/vite.order-stats.config.js ${QUORIN_WEB_DIR}/adapter/adapter.js
    COMMENT "Building the page (vite)"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${QUORIN_PAGE_STAMP}
    COMMAND ${CMAKE_COMMAND} -E touch ${QUORIN_PAGE_STAMP}
    VERBATIM)
endif()
add_custom_target(quorin_page DEPENDS ${QUORIN_PAGE_STAMP})
