# The deployment's hosts are fixed for the build. The default points at the stand-in web application on
# loopback (tools/standin); the release preset sets the studio's own values.
set(PELLOMAR_APP_HOST "localhost" CACHE STRING "The web application's host")
set(PELLOMAR_APP_PORT "8443" CACHE STRING "The web application's HTTPS port (443 in a release)")
set(PELLOMAR_SIGN_IN_HOST "login.localhost" CACHE STRING "The web application's sign-in host")
set(PELLOMAR_GATEWAY_HOST "access.localhost" CACHE STRING "The access gateway's host")
set(PELLOMAR_LOOKALIKE_HOST "xn--lcalhost-t5a" CACHE STRING "A look-alike of the application host, in Punycode")
set(PELLOMAR_IDENTITY_PROVIDER_HOST "accounts.identity.localhost" CACHE STRING "The external identity provider's sign-in host")
set(PELLOMAR_FILE_SERVER "127.0.0.1" CACHE STRING "The studio file server's address")
set(PELLOMAR_FILE_SERVER_PORT "4445" CACHE STRING "The studio file server's SMB port (445 in a release)")
# Development only: the one certificate trusted for the application host (the stand-in's own). Empty in a release.
set(PELLOMAR_DEV_CERTIFICATE "${CMAKE_BINARY_DIR}/standin/certificate.pem" CACHE STRING
    "PEM certificate trusted for the application host in development builds; empty for none")

# Software updates: the feed's address and the Ed25519 public key (standard Base64 of its 32 bytes) that signs
# it. An empty or unusable key leaves the build without updates. A development build makes a signing key for the
# stand-in (which signs its feed with it) and trusts its public half; a release sets both values itself.
set(PELLOMAR_UPDATE_FEED_URL "https://${PELLOMAR_APP_HOST}:${PELLOMAR_APP_PORT}/updates/feed.json" CACHE STRING
    "The signed update feed; its detached signature is the same address with \".sig\" appended")
set(PELLOMAR_DEV_UPDATE_SIGNING_KEY "${CMAKE_BINARY_DIR}/standin/update-signing-key.pem" CACHE STRING
    "Development only: the Ed25519 key (PEM) the stand-in signs its update feed with; empty for none")
if(NOT DEFINED CACHE{PELLOMAR_UPDATE_PUBLIC_KEY})
  set(pellomar_dev_update_key "")
  if(PELLOMAR_DEV_UPDATE_SIGNING_KEY)
    if(NOT EXISTS "${PELLOMAR_DEV_UPDATE_SIGNING_KEY}")
      get_filename_component(key_folder "${PELLOMAR_DEV_UPDATE_SIGNING_KEY}" DIRECTORY)
      file(MAKE_DIRECTORY "${key_folder}")
      execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${PELLOMAR_DEV_UPDATE_SIGNING_KEY}"
                      RESULT_VARIABLE key_made OUTPUT_QUIET ERROR_QUIET)
    endif()
    # The raw key is the last 32 bytes of its DER SubjectPublicKeyInfo.
    execute_process(COMMAND openssl pkey -in "${PELLOMAR_DEV_UPDATE_SIGNING_KEY}" -pubout -outform DER
                    COMMAND tail -c 32
                    COMMAND base64 -w0
                    OUTPUT_VARIABLE pellomar_dev_update_key RESULT_VARIABLE key_read ERROR_QUIET)
    if(NOT key_read EQUAL 0)
      message(WARNING "No development update key: the build has no updates")
      set(pellomar_dev_update_key "")
    endif()
  endif()
  set(PELLOMAR_UPDATE_PUBLIC_KEY "${pellomar_dev_update_key}" CACHE STRING
      "Ed25519 public key of the update feed, standard Base64 of its 32 bytes; empty for no updates")
endif()
