# Installs the tests' third-party agent into a folder of the build tree the way the page's packages
# are installed: `npm ci` from the committed package.json and package-lock.json, so the version and
# every file's checksum are pinned. Never fails the build: when the install does not work, the
# reason is written to <DEST>/unavailable.txt and the tests that need the agent skip with it.
#   cmake -DSOURCE=<folder with package.json and package-lock.json> -DDEST=<folder> -P install_npm_agent.cmake
file(MAKE_DIRECTORY "${DEST}")
file(REMOVE "${DEST}/unavailable.txt")
find_program(NPM npm)
if(NOT NPM)
  file(WRITE "${DEST}/unavailable.txt" "npm is not installed, so the third-party test agent could not be installed")
  return()
endif()
file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" DESTINATION "${DEST}")
# Its scripts never run: the package brings its program prebuilt.
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund --ignore-scripts --loglevel=error
  WORKING_DIRECTORY "${DEST}"
  RESULT_VARIABLE result
  ERROR_VARIABLE err
  OUTPUT_QUIET
  TIMEOUT 900)
if(NOT result EQUAL 0)
  string(REGEX REPLACE "[\r\n]+" " " err "${err}")
  string(SUBSTRING "${err}" 0 400 err)
  file(WRITE "${DEST}/unavailable.txt" "npm could not install the third-party test agent (${result}): ${err}")
endif()
