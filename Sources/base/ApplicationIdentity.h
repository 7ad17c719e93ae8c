#pragma once

namespace pellomar {

// The release's application id: its client, the package's, runs under it. The texts the desktop shows of it (the
// log's domain, the icon's name) stay this whatever the build.
inline constexpr const char* releaseApplicationID = "app.pellomar.mac";

// This executable's application id, fixed when it was built: its bus name (one instance per id), its desktop
// entry ("<id>.desktop") and the name of its own folder under the user's config and data folders. Any build but
// the release's has one of its own ("app.pellomar.mac.Devel"), so that it runs beside an installed client without
// handing its start to it or sharing its settings, website data and recordings.
const char* applicationID();

} // namespace pellomar
