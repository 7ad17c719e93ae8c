#pragma once

#include "platform/FileMarker.h"

namespace pellomar {

// The marking as the freedesktop extended attributes user.xdg.origin.url and user.xdg.referrer.url.
// On a file system without extended attributes a file reads as unmarked and writing does nothing; both are
// logged, so that such a Downloads folder does not make every download fail. A value too large for the file
// system's attributes is treated the same way.
class XattrFileMarker final : public FileMarker {
public:
    static constexpr const char* originAttribute = "user.xdg.origin.url";
    static constexpr const char* referrerAttribute = "user.xdg.referrer.url";

    std::optional<FileMarking> read(const std::filesystem::path& file) const override;
    void write(const std::filesystem::path& file, const FileMarking& marking) const override;
};

} // namespace pellomar
