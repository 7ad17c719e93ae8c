/*
 * Stores markings in a map keyed by the path exactly as given. A write merges into the stored
 * marking, and a read returns a copy of it, or nothing for an unknown path. Both count the call
 * before a set error number makes them throw, so failed calls are counted too.
 */
#pragma once

#include "base/FileError.h"
#include "platform/FileMarker.h"

#include <map>
#include <mutex>

namespace pellomar {

// Keeps markings in memory by path. readError / writeError make the next calls fail with that error number.
class FakeFileMarker final : public FileMarker {
public:
    std::optional<FileMarking> read(const std::filesystem::path& file) const override
    {
        std::lock_guard lock(mutex_);
        ++reads;
        if (readError != 0)
            throw FileError(readError, "getxattr", file.string());
        const auto found = markings.find(file);
        if (found == markings.end())
            return std::nullopt;
        return found->second;
    }

    void write(const std::filesystem::path& file, const FileMarking& marking) const override
    {
        std::lock_guard lock(mutex_);
        ++writes;
        if (writeError != 0)
            throw FileError(writeError, "setxattr", file.string());
        // Returning before the map is touched keeps an empty marking from creating an entry.
        if (!marking.hasEntries())
            return;
        FileMarking& stored = markings[file];
        // Empty fields keep the stored value: origin A with referrer B, then a write of origin C
        // alone, leaves C and B.
        if (!marking.originUrl.empty())
            stored.originUrl = marking.originUrl;
        if (!marking.referrerUrl.empty())
            stored.referrerUrl = marking.referrerUrl;
    }

    mutable std::map<std::filesystem::path, FileMarking> markings;
    int readError = 0;
    int writeError = 0;
    mutable int reads = 0;
    mutable int writes = 0;

private:
    mutable std::mutex mutex_;
};

} // namespace pellomar
