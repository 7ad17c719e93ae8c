#pragma once

// The stand-in's certificate in a development build, for the application's own HTTP requests.

#include "base/DeploymentConfig.h"

#include <libsoup/soup.h>

namespace pellomar {

// Trusts the configured development certificate for `message`, for the application host only and only by
// identity. A release build has none and uses the system's trust alone.
void trustDevelopmentCertificate(SoupMessage* message, const DeploymentConfig& config);

} // namespace pellomar
