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
