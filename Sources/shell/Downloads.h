#pragma once

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"
#include "base/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitWebView WebKitWebView;

namespace pellomar {

class FileMarker;
class Workspace;

// One window's downloads: each is written as "partial" into a private staging folder on the Downloads
// folder's volume; only a complete one is marked with where it came from, moved into the Downloads folder
// under a name of its own and shown in the file manager. The staging folder goes on every outcome.
class Downloads {
public:
    static constexpr const char* failureMessage = "Couldn\u2019t save the download";
    static constexpr const char* failureDetail = "Try downloading the file again.";
    // Staging folders are made inside the Downloads folder, hidden, under this prefix. A download holds a lock
    // on its staging folder while it runs.
    static constexpr const char* stagingPrefix = ".pellomar-staging-";

    // Removes the staging folders of ours in `downloadsFolder` that no running download holds: what a run that
    // ended in the middle of a download (a crash, a kill) left behind. Links and other kinds of entry are left
    // alone. Returns how many were removed.
    static std::size_t removeAbandonedStaging(const std::filesystem::path& downloadsFolder);

    Downloads(const DeploymentConfig& config, const FileMarker& marker, Workspace& workspace,
              std::function<std::filesystem::path()> downloadsFolder);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Becomes the download's delegate. referrer: the page the download was started from.
    void adopt(WebKitDownload* download, std::string referrer);

    std::size_t transferCount() const { return transfers_.size(); }

private:
    struct Transfer {
        std::filesystem::path directory; // the Downloads folder, links resolved
        std::filesystem::path staging;
        std::string suggested;
        std::shared_ptr<UniqueFd> lock; // the staging folder, locked while the download runs
        void cleanUp() const;
    };
    struct Tracked {
        GObjectRef<WebKitDownload> download;
        std::string referrer;
        bool failed = false;
    };

    bool decideDestination(WebKitDownload* download, const char* suggestedFilename);
    void finished(WebKitDownload* download);
    void failed(WebKitDownload* download, bool cancelled);
    void refuse(WebKitDownload* download);
    void release(WebKitDownload* download);
    static void showFailure(WebKitWebView* view);

    DeploymentConfig config_;
    const FileMarker& marker_;
    Workspace& workspace_;
    std::function<std::filesystem::path()> downloadsFolder_;
    std::map<WebKitDownload*, Transfer> transfers_;
    std::map<WebKitDownload*, Tracked> tracked_;
};

} // namespace pellomar
