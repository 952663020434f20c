# Fails when a folder includes a header of a higher layer. Run with
#   cmake -DSOURCE_DIR=<repo> -P cmake/check_layers.cmake
# A folder may include its own headers and those of any lower layer; folders of one layer do not
# include each other.
set(layers
  "common ui"
  "agent_wire team_wire"
  "platform"
  "state"
  "core"
  "events"
  "workspace snapshots agent"
  "team_client"
  "update"
  "supervisor"
  "app zeph team_server")

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    set(rank_of_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

set(violations "")
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
         ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h.in)
    list(FILTER sources EXCLUDE REGEX "/node_modules/")
    foreach(source IN LISTS sources)
      file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
        if(target STREQUAL folder OR NOT DEFINED rank_of_${target})
          continue()
        endif()
        if(NOT rank_of_${target} LESS rank_of_${folder})
          string(STRIP "${line}" line)
          list(APPEND violations "${source}: ${line} (${folder} may not include ${target})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "A lower layer includes a higher one:\n  ${text}")
endif()
