# Runs `npm ci` in UI_DIR when node_modules is missing or older than package-lock.json.
set(modules ${UI_DIR}/node_modules)
set(marker ${modules}/.package-lock.json)
if(NOT EXISTS ${marker} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${marker})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
