#pragma once

// A mount table whose answers the test sets.

#include "platform/MountTable.h"

#include <map>

namespace pellomar {

class FakeStudioMountTable final : public MountTable {
public:
    std::vector<MountTableEntry> entries;
    // What mountOf answers for any descriptor.
    std::optional<MountTableEntry> mountOfAnswer;
    std::map<std::string, Json, std::less<>> information;

    std::vector<MountTableEntry> snapshot() const override { return entries; }
    std::optional<MountTableEntry> mountOf(int) const override { return mountOfAnswer; }
    std::optional<Json> mountInformation(std::string_view mountPoint) const override
    {
        const auto found = information.find(mountPoint);
        if (found == information.end())
            return std::nullopt;
        return found->second;
    }
};

} // namespace pellomar
