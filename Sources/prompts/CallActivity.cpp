/*
 * Chooses a call's key and returns it by reference, so the estimate key is static.
 */
#include "prompts/CallActivity.h"

#include "prompts/CallAppTable.h"

namespace pellomar {

const std::string& CallActivity::detectionID() const
{
    static const std::string legacy{CallAppTable::legacyID};
    return isLegacyEstimate ? legacy : bundleID;
}

} // namespace pellomar
