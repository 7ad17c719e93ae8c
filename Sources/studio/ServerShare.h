#pragma once

// The studio's SMB share: whether the file server answers, the verified mount of its share, one mount attempt
// at a time (silent at launch, interactive when the page or the menu asks), and project folders resolved on
// the mounted share and verified again just before they are revealed.
//
// An actor: every asynchronous operation runs on the object's own queue, one at a time, interleaving only at
// its waits (the probe, the mount, a joined attempt). Nothing on the queue touches the mounted share or the
// desktop's FUSE folder, which a server that stopped answering holds (and gvfsd-fuse with it, once its threads
// all wait for that server): the mount table's listing and the walks run on the share's own bounded workers, each
// within its limit, and a check whose limit passed is given up, its late answer dropped.

#include "base/Clock.h"
#include "base/DeploymentConfig.h"
#include "base/Log.h"
#include "base/async/Async.h"
#include "platform/MountTable.h"
#include "platform/ShareMounter.h"
#include "studio/ToolsBridgePolicyStudio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellomar {

class ServerShare {
public:
    using VerifiedMount = ToolsBridgePolicy::VerifiedMount;
    using VerifiedFolder = ToolsBridgePolicy::VerifiedFolder;

    class Failure : public std::exception {
    public:
        enum class Kind { unreachable, invalidPath, folderNotFound, authenticationFailed, cancelled, mountFailed, cannotOpenFinder };

        explicit Failure(Kind kind) noexcept : kind_(kind) {}
        Kind kind() const noexcept { return kind_; }
        const char* what() const noexcept override;

    private:
        Kind kind_;
    };

    struct Status {
        std::optional<VerifiedMount> mount;
        bool reachable = false;
        bool operator==(const Status&) const = default;
    };

    // What the file server itself reports of a folder, where the mount can tell it. GVfs's FUSE folder numbers
    // its entries by path and gives no birth time or generation, so a folder replaced on the server keeps its
    // local identity there; the server's file system may hand a re-created folder the freed number, but not the
    // old folder's times.
    struct ServerIdentity {
        std::uint64_t inode = 0;
        std::optional<std::int64_t> modifiedMicroseconds; // since 1970
        std::optional<std::int64_t> changedMicroseconds;
        bool operator==(const ServerIdentity&) const = default;
    };

    struct ResolvedFolder {
        VerifiedMount mount;
        std::string relativePath; // the page's path, unchanged
        VerifiedFolder folder;
        std::optional<ServerIdentity> serverIdentity;
        bool operator==(const ResolvedFolder&) const = default;
    };

    static constexpr std::chrono::milliseconds probeTimeout{1200};
    static constexpr std::chrono::seconds interactiveMountTimeout{60};
    static constexpr std::chrono::seconds silentMountTimeout{10};
    // How long a walk to a folder on the share, or its last check before the reveal, may wait for the server.
    static constexpr std::chrono::seconds folderCheckTimeout{5};
    // How long listing the mounts may take; a listing that has not answered by then finds no verified mount.
    static constexpr std::chrono::seconds mountListingTimeout{1};
    // How many checks may wait for a stalled server at once; more wait for one of them to end, or for their limit.
    static constexpr std::size_t checkWorkers = 4;

    // The desktop's own services: the mount table in /proc, GVfs mounts with our GTK sign-in dialog.
    explicit ServerShare(DeploymentConfig config);
    ServerShare(DeploymentConfig config, std::shared_ptr<const MountTable> mounts, std::shared_ptr<ShareMounter> mounter,
                const Clock& clock = SystemClock::shared());
    ~ServerShare();
    ServerShare(const ServerShare&) = delete;
    ServerShare& operator=(const ServerShare&) = delete;

    // The mounted studio share that passes every check, or nothing. Blocking, touches no state of the actor; a
    // stalled share can hold it.
    std::optional<VerifiedMount> currentVerifiedMount() const;
    // Whether a TCP connection to the server's SMB port opens within `timeout`; a later answer is ignored.
    Task<bool> isReachable(std::chrono::nanoseconds timeout = probeTimeout);
    // Not reachable: no mount, without looking at the mounts. A listing of the mounts that does not answer within
    // mountListingTimeout gives no mount.
    Task<Status> status();
    // Never fails; logs what happened.
    Task<void> mountIfReachableOnLaunch();
    // Mounts interactively, or joins the attempt in flight. Throws Failure.
    Task<VerifiedMount> connect();
    // Validates the page's path, connects, and walks to the folder. Throws Failure.
    Task<ResolvedFolder> resolveProjectFolder(std::string relativePath);
    // The folder's URL when the share is still mounted as it was and the folder is still the same one; nothing
    // when either has changed or the server did not answer within folderCheckTimeout.
    Task<std::optional<std::string>> verifyBeforeFinderHandoff(ResolvedFolder resolved);
    // The mount point's URL when `mount` is still the verified mount of the share, as verifyBeforeFinderHandoff.
    Task<std::optional<std::string>> verifyMountBeforeFinderHandoff(VerifiedMount mount);

private:
    struct InFlightMount {
        bool interactive = false;
        SharedTask<VerifiedMount> task;
        std::uint64_t id = 0;
    };

    Task<VerifiedMount> startOrJoinMount(bool interactive);
    Task<VerifiedMount> mountTask(bool interactive);
    Task<VerifiedMount> performMount(bool allowUI, std::chrono::nanoseconds timeout);
    // Runs `check`, which may block on the server, on one of checks_, and waits for it without holding the queue;
    // nothing when it failed or has not answered within `limit` (its late answer is dropped).
    template <class T>
    Task<std::optional<T>> boundedCheck(std::function<std::optional<T>()> check, std::chrono::nanoseconds limit);
    // currentVerifiedMount() as a bounded check. Throws Failure mountFailed when the listing did not answer in time.
    Task<std::optional<VerifiedMount>> listVerifiedMount();

    const DeploymentConfig config_;
    const std::shared_ptr<const MountTable> mounts_;
    const std::shared_ptr<ShareMounter> mounter_;
    const Log log_{"ServerShare"};
    const BlockingWorkers checks_{"share-check", checkWorkers};
    SerialQueue queue_;
    // Queue only.
    std::optional<InFlightMount> inFlightMount_;
    std::uint64_t attempts_ = 0;
};

} // namespace pellomar
