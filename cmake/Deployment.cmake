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

# The application id: the bus name that keeps one instance, the desktop entry's name and the folder of the
# client's own settings and data. The release preset's client (and the package's) is app.pellomar.mac; every
# other build has an id of its own, so that it runs beside an installed client with its own instance and data.
set(PELLOMAR_RELEASE_APPLICATION_ID "app.pellomar.mac")
set(PELLOMAR_APPLICATION_ID "${PELLOMAR_RELEASE_APPLICATION_ID}.Devel" CACHE STRING
    "The client's application id (bus name, desktop entry, config and data folders); a release's is app.pellomar.mac")
string(LENGTH "${PELLOMAR_APPLICATION_ID}" id_length)
if(NOT PELLOMAR_APPLICATION_ID MATCHES "^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$" OR id_length GREATER 255)
  message(FATAL_ERROR "PELLOMAR_APPLICATION_ID \"${PELLOMAR_APPLICATION_ID}\" is not an application id "
                      "(dot-separated elements of letters, digits, \"_\" and \"-\", not starting with a digit)")
endif()

# The values compiled into the client, in the order DeploymentFromBuild.cpp.in uses them.
set(PELLOMAR_DEPLOYMENT_VARIABLES
    PELLOMAR_APP_HOST PELLOMAR_APP_PORT PELLOMAR_SIGN_IN_HOST PELLOMAR_GATEWAY_HOST PELLOMAR_LOOKALIKE_HOST
    PELLOMAR_IDENTITY_PROVIDER_HOST PELLOMAR_FILE_SERVER PELLOMAR_FILE_SERVER_PORT PELLOMAR_DEV_CERTIFICATE
    PELLOMAR_UPDATE_FEED_URL PELLOMAR_UPDATE_PUBLIC_KEY)

# pellomar_preset_value(out preset variable): the cache variable's value as the configure preset of
# CMakePresets.json (or one it inherits from) sets it; fails the configuration when none sets it.
function(pellomar_preset_value out preset variable)
  file(READ ${PROJECT_SOURCE_DIR}/CMakePresets.json presets)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CMakePresets.json)
  string(JSON count LENGTH "${presets}" configurePresets)
  set(pending ${preset})
  while(pending)
    list(POP_FRONT pending name)
    set(found FALSE)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON this GET "${presets}" configurePresets ${i} name)
      if(NOT this STREQUAL name)
        continue()
      endif()
      set(found TRUE)
      string(JSON value ERROR_VARIABLE missing GET "${presets}" configurePresets ${i} cacheVariables ${variable})
      if(NOT missing)
        # A cache variable is a string or an object with a "value".
        string(JSON kind TYPE "${presets}" configurePresets ${i} cacheVariables ${variable})
        if(kind STREQUAL "OBJECT")
          string(JSON value GET "${value}" value)
        endif()
        set(${out} "${value}" PARENT_SCOPE)
        return()
      endif()
      string(JSON parents ERROR_VARIABLE orphan GET "${presets}" configurePresets ${i} inherits)
      if(NOT orphan)
        string(JSON kind TYPE "${presets}" configurePresets ${i} inherits)
        if(kind STREQUAL "ARRAY")
          string(JSON n LENGTH "${parents}")
          math(EXPR n "${n} - 1")
          foreach(j RANGE ${n})
            string(JSON parent GET "${parents}" ${j})
            list(APPEND pending ${parent})
          endforeach()
        else()
          list(APPEND pending ${parents})
        endif()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "CMakePresets.json has no configure preset \"${name}\"")
    endif()
  endwhile()
  message(FATAL_ERROR "The configure preset \"${preset}\" sets no ${variable}")
endfunction()

# pellomar_deployment_source(out preset application_id): DeploymentFromBuild.cpp made from a configure preset's
# deployment values, or from this build's own when preset is empty, for a client with that application id.
function(pellomar_deployment_source out preset application_id)
  set(tag build)
  if(preset)
    set(tag ${preset})
    foreach(variable IN LISTS PELLOMAR_DEPLOYMENT_VARIABLES)
      pellomar_preset_value(${variable} ${preset} ${variable})
    endforeach()
  endif()
  set(PELLOMAR_APPLICATION_ID ${application_id})
  set(file ${CMAKE_BINARY_DIR}/generated/deployment/${tag}/${application_id}/DeploymentFromBuild.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/Sources/base/DeploymentFromBuild.cpp.in ${file} @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# pellomar_deployment_object(target preset application_id): an object library of that deployment (see
# pellomar_deployment_source), defining DeploymentConfig::fromBuild() and applicationID(). Each executable links
# exactly one directly; no static library may hold one, or which deployment an executable carries would follow
# from link order (the CTest test DeploymentObjects checks the build's archives).
function(pellomar_deployment_object target preset application_id)
  pellomar_deployment_source(source "${preset}" ${application_id})
  add_library(${target} OBJECT ${source})
  target_link_libraries(${target} PRIVATE pellomar_base)
endfunction()

# pellomar_deployment_matches(out preset): whether this build's own deployment values are the preset's.
function(pellomar_deployment_matches out preset)
  foreach(variable IN LISTS PELLOMAR_DEPLOYMENT_VARIABLES)
    pellomar_preset_value(value ${preset} ${variable})
    if(NOT value STREQUAL "${${variable}}")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()
