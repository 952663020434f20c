# Installs one pinned npm package into a folder of the build tree for the tests that run a
# third-party agent. Never fails the build: when the install does not work, the reason is written
# to <DEST>/unavailable.txt and those tests skip with it.
#   cmake -DPACKAGE=<name@version> -DDEST=<folder> -P install_npm_agent.cmake
file(MAKE_DIRECTORY "${DEST}")
file(REMOVE "${DEST}/unavailable.txt")
find_program(NPM npm)
if(NOT NPM)
  file(WRITE "${DEST}/unavailable.txt" "npm is not installed, so ${PACKAGE} could not be installed")
  return()
endif()
if(NOT EXISTS "${DEST}/package.json")
  file(WRITE "${DEST}/package.json" "{\"private\": true}\n")
endif()
execute_process(
  COMMAND "${NPM}" install --no-audit --no-fund --no-save --ignore-scripts --loglevel=error "${PACKAGE}"
  WORKING_DIRECTORY "${DEST}"
  RESULT_VARIABLE result
  ERROR_VARIABLE err
  OUTPUT_QUIET
  TIMEOUT 900)
if(NOT result EQUAL 0)
  string(REGEX REPLACE "[\r\n]+" " " err "${err}")
  string(SUBSTRING "${err}" 0 400 err)
  file(WRITE "${DEST}/unavailable.txt" "npm could not install ${PACKAGE} (${result}): ${err}")
endif()
