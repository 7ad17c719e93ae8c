#pragma once

#include <string>
#include <string_view>

namespace pellomar {

// The release's application id: its client, the package's, runs under it. The log's domain stays this whatever
// the build.
inline constexpr const char* releaseApplicationID = "app.pellomar.mac";

// The id this executable runs as, fixed when it was built: DeploymentConfig::fromBuild().applicationID, defined
// with it by the deployment object the executable links directly, never by a library. Any build but the release's
// has one of its own ("app.pellomar.mac.Devel"), so that it runs beside an installed client without handing its
// start to it or sharing its settings, website data and recordings. Components take the id from the
// DeploymentConfig they are given; this is for an executable's own code.
const char* applicationID();

// A title the desktop shows of the executable with application id `id` (its windows', its status-area item's):
// the release's client shows it as it is, any other build adds " (Development)", so that it is told apart from an
// installed client at a glance.
inline std::string titleForBuild(std::string_view title, std::string_view id)
{
    std::string shown(title);
    if (id != releaseApplicationID)
        shown += " (Development)";
    return shown;
}

} // namespace pellomar
