# Build settings compiled into the app. Builds and tests may set any of them with -D.
set(VELTO_DEFAULT_URL "https://team.velto.example" CACHE STRING "Default server base URL")
set(VELTO_DEFAULT_TOKEN "" CACHE STRING "Default access token")
set(VELTO_DEFAULT_GATEWAY_KEY "" CACHE STRING "Default AI gateway key")
set(VELTO_RETIRED_HOST ".velto-legacy.example" CACHE STRING "Host suffix of the retired server")
set(VELTO_ACCOUNT_SITE "https://velto.example" CACHE STRING "Site of the account page")
set(VELTO_APP_ID "example.velto.VELTO" CACHE STRING "Application identifier")
set(VELTO_UPDATE_FEED "" CACHE STRING "Update feed address ending in /latest.json")
set(VELTO_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public key file of updates")
set(VELTO_ZEPH_FALLBACK "${CMAKE_BINARY_DIR}/zeph/zeph" CACHE STRING "Development location of the agent program")
# The agent program's defaults; the app shows them in its settings as the model in use.
set(ZEPH_DEFAULT_GATEWAY_URL "https://ai-gateway.vercel.sh/v1" CACHE STRING
    "Base URL of the OpenAI-compatible AI gateway zeph uses unless its settings name another")
set(ZEPH_DEFAULT_MODEL "zai/glm-5.3-flash" CACHE STRING "Model zeph asks for when ZEPH_MODEL is not set")
option(VELTO_AUTOMATION "Let WebDriver drive the window" OFF)

configure_file(${CMAKE_SOURCE_DIR}/common/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/common/build_settings.h @ONLY)
