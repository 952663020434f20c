# The page contract (core/page_contract.json) made into both sides' names when the build is
# configured: core/page_contract.h (names) and core/page_replies.h (every command's answer as a
# type) among the generated headers, and the page's types in
# ui/src/generated/contract.ts. A change to the declaration configures the build again.
find_program(VELTO_NODE node REQUIRED)
set(VELTO_PAGE_CONTRACT ${CMAKE_SOURCE_DIR}/core/page_contract.json)
execute_process(
  COMMAND ${VELTO_NODE} ${CMAKE_SOURCE_DIR}/cmake/page_contract.mjs ${VELTO_PAGE_CONTRACT}
          --cpp ${CMAKE_BINARY_DIR}/generated/core/page_contract.h
          --replies ${CMAKE_BINARY_DIR}/generated/core/page_replies.h
          --ts ${CMAKE_SOURCE_DIR}/ui/src/generated/contract.ts
  RESULT_VARIABLE contract_made)
if(NOT contract_made EQUAL 0)
  message(FATAL_ERROR "The page contract could not be made from ${VELTO_PAGE_CONTRACT}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${VELTO_PAGE_CONTRACT} ${CMAKE_SOURCE_DIR}/cmake/page_contract.mjs)
