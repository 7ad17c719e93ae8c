#pragma once

#include <string>

namespace pellomar {

// The deployment's hosts and application id, fixed for the executable and handed to every component that needs
// them. Rules and stores never read a global: they take this value, so tests choose the hosts and the folders.
struct DeploymentConfig {
    // The id the executable runs as: its bus name (one instance per id), its desktop entry ("<id>.desktop") and
    // the name of its own folder under the user's config and data folders.
    std::string applicationID;
    std::string appHost;              // the web application's host (plain, lower case)
    int appPort = 443;                // 443 in a release; the stand-in listens on a high port
    std::string signInHost;
    std::string gatewayHost;          // the access gateway
    std::string lookalikeHost;        // Punycode look-alike of appHost, never opened outside
    std::string identityProviderHost; // the external identity provider's sign-in host
    std::string fileServerAddress;    // the studio file server
    int fileServerPort = 445;         // its SMB port: 445 in a release; a private test server listens elsewhere
    std::string devCertificatePath;   // development only: the one certificate trusted for appHost
    std::string updateFeedURL;        // the signed update feed; its signature is at the same URL + ".sig"
    std::string updatePublicKey;      // the feed's Ed25519 public key as standard Base64; empty for none

    // "https://" + appHost, with ":port" only when the port is not 443.
    std::string origin() const;
    // origin() + "/"
    std::string homePage() const;

    // The values this executable was built with: defined by the one deployment object it links directly
    // (cmake/Deployment.cmake), never by a library, so an executable without one does not link.
    static DeploymentConfig fromBuild();
};

} // namespace pellomar
