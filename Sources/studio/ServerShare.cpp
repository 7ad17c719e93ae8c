/*
 * Finds, mounts and re-checks the studio's SMB share and resolves project folders on it. Public
 * coroutines first move to `queue_`, where the state of the running mount attempt is read and
 * changed; slow file system work goes through boundedCheck with a time limit. A mount attempt
 * probes the server, looks for an existing verified mount, and only then asks the mounter, after
 * which the mount table is consulted again. Callers share one running attempt where they can. A
 * resolved folder is a snapshot, so it is verified once more just before it is handed to the file
 * manager.
 */
#include "studio/ServerShare.h"

#include "base/GObjectRef.h"
#include "platform/GioShareMounter.h"
#include "platform/GtkSharePasswordPrompt.h"
#include "platform/ProcMountTable.h"

#include <gio/gio.h>

namespace pellomar {

namespace policy = ToolsBridgePolicy;

// The texts are literals, so the returned pointer stays valid after the exception is gone. The
// last return serves a value outside the enum.
const char* ServerShare::Failure::what() const noexcept
{
    switch (kind_) {
    case Kind::unreachable:
        return "The studio file server isn’t reachable on this network.";
    case Kind::invalidPath:
        return "That project folder path isn’t valid.";
    case Kind::folderNotFound:
        return "That project folder wasn’t found on the studio file server.";
    case Kind::authenticationFailed:
        return "Couldn’t sign in to the studio file server. Connect once in the file manager and save the password in "
               "the desktop’s password store.";
    case Kind::cancelled:
        return "Connecting to the studio file server was cancelled.";
    case Kind::mountFailed:
        return "Couldn’t connect to the studio file server.";
    case Kind::cannotOpenFinder:
        return "Couldn’t open the folder in the file manager.";
    }
    return "Couldn’t connect to the studio file server.";
}

namespace {

// A private value shown only as a hash, so log lines about one mount can be matched without naming it.
std::string maskHash(const std::string& text)
{
    // Keeps 16 of the 64 hex digits of the SHA-256: equal texts give equal marks in the log.
    g_autofree char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), -1);
    return "<mask.hash: '" + std::string(digest).substr(0, 16) + "'>";
}

// Whether a TCP connection to the server opens; cancelling `stop` ends the attempt.
Task<bool> connects(std::string host, std::uint16_t port, CancellationToken stop)
{
    // Held in the coroutine frame, because the client must exist until the asynchronous connect
    // has finished.
    const auto client = GObjectRef<GSocketClient>::adopt(g_socket_client_new());
    try {
        GSocketConnection* connection = co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_socket_client_connect_to_host_async(client.get(), host.c_str(), port, cancellable, done, data);
            },
            g_socket_client_connect_to_host_finish, stop);
        // Only the fact that it opened matters, so the connection is given up at once.
        g_object_unref(connection);
        co_return true;
    } catch (...) {
        // Refusal, failed name lookup and cancellation all end here as a plain false.
        co_return false;
    }
}

using MountOutcome = std::optional<ServerShare::Failure::Kind>; // nothing: mounted

// Translates the mounter's result into the failure to throw, where an empty value means success. A
// share that was already mounted counts as success too.
MountOutcome outcomeOf(ShareMounter::Result result)
{
    using Kind = ServerShare::Failure::Kind;
    switch (result) {
    case ShareMounter::Result::mounted:
    case ShareMounter::Result::alreadyMounted:
        return std::nullopt;
    case ShareMounter::Result::authenticationFailed:
        return Kind::authenticationFailed;
    case ShareMounter::Result::cancelled:
        return Kind::cancelled;
    case ShareMounter::Result::failed:
        break;
    }
    return Kind::mountFailed;
}

// What the folder's own file system reports through GIO: for a folder of a GVfs share, the server's. Nothing
// when GIO cannot tell (for example while it still holds a share that was unmounted elsewhere).
std::optional<ServerShare::ServerIdentity> serverIdentityOf(const std::string& folderURL)
{
    // The query blocks, so this function is called inside checks that boundedCheck runs. Links are
    // not followed: a link would report its own identity.
    g_autoptr(GFile) file = g_file_new_for_uri(folderURL.c_str());
    g_autoptr(GFileInfo) info = g_file_query_info(
        file,
        G_FILE_ATTRIBUTE_UNIX_INODE "," G_FILE_ATTRIBUTE_TIME_MODIFIED "," G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC
                                    "," G_FILE_ATTRIBUTE_TIME_CHANGED "," G_FILE_ATTRIBUTE_TIME_CHANGED_USEC,
        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    // The inode is required for an identity, while each of the two times may be missing.
    if (!info || !g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_UNIX_INODE))
        return std::nullopt;
    const auto microseconds = [&](const char* seconds, const char* usec) -> std::optional<std::int64_t> {
        if (!g_file_info_has_attribute(info, seconds))
            return std::nullopt;
        // Seconds and the microsecond part become one number: 12 s and 345 µs give 12,000,345. A
        // missing microsecond part reads as 0.
        return static_cast<std::int64_t>(g_file_info_get_attribute_uint64(info, seconds)) * 1'000'000
            + g_file_info_get_attribute_uint32(info, usec);
    };
    return ServerShare::ServerIdentity{
        g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_UNIX_INODE),
        microseconds(G_FILE_ATTRIBUTE_TIME_MODIFIED, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC),
        microseconds(G_FILE_ATTRIBUTE_TIME_CHANGED, G_FILE_ATTRIBUTE_TIME_CHANGED_USEC),
    };
}

// The mounter's answer to one mount request. Cancelling `stop` cancels the request, also one whose handle only
// arrives afterwards; the answer may still come, late.
Task<MountOutcome> mountRequest(std::shared_ptr<ShareMounter> mounter, std::string url, bool allowUI,
                                CancellationToken stop)
{
    // Declared outside the lambda so that the registration lasts until the answer arrives, not
    // just until the request is made.
    CancellationRegistration onStop;
    const MountOutcome outcome = co_await withContinuation<MountOutcome>([&](Continuation<MountOutcome> answered) {
        std::shared_ptr<ShareMounter::Request> request =
            mounter->mount(url, allowUI, [answered](ShareMounter::Result result) { answered.resume(outcomeOf(result)); });
        if (!request) {
            // Without a request handle the wait is answered here, so that it does not hang.
            answered.resume(ServerShare::Failure::Kind::mountFailed);
            return;
        }
        onStop = stop.onCancel([request] { request->cancel(); });
    });
    co_return outcome;
}

// The mounted studio share in `mounts` that passes every check.
std::optional<ToolsBridgePolicy::VerifiedMount> verifiedMountIn(const MountTable& mounts, const DeploymentConfig& config)
{
    for (const MountTableEntry& entry : mounts.snapshot()) {
        const std::string fstype = policy::cString(entry.fsTypeName);
        const std::string fromName = policy::cString(entry.mountFromName);
        const std::string mountPoint = policy::cString(entry.mountOnName);
        // The comparison of names comes first, so details are queried only for entries that look
        // like the studio share.
        if (!policy::isStudioShareMount(mountPoint, fromName, fstype, config))
            continue;
        const std::optional<Json> information = mounts.mountInformation(mountPoint);
        if (!information || !information->is_object()
            || !policy::isVerifiedStudioMountInfo(*information, mountPoint, config))
            continue;
        // The entry must still be there, unchanged, after the checks.
        for (const MountTableEntry& again : mounts.snapshot()) {
            // Both the path and the two file system ids must match, so a different file system now
            // mounted at the same path does not pass. If no entry matches, the search goes on with
            // the next candidate.
            if (again.mountOnName == entry.mountOnName && again.fsid0 == entry.fsid0 && again.fsid1 == entry.fsid1)
                return ToolsBridgePolicy::VerifiedMount{mountPoint, entry.fsid0, entry.fsid1};
        }
    }
    return std::nullopt;
}

} // namespace

ServerShare::ServerShare(DeploymentConfig config)
    : ServerShare(config, std::make_shared<ProcMountTable>(),
                  std::make_shared<GioShareMounter>(std::make_shared<GtkSharePasswordPrompt>()))
{
}

ServerShare::ServerShare(DeploymentConfig config, std::shared_ptr<const MountTable> mounts,
                         std::shared_ptr<ShareMounter> mounter, const Clock& clock)
    : config_(std::move(config)), mounts_(std::move(mounts)), mounter_(std::move(mounter)), queue_("server-share", clock)
{
}

ServerShare::~ServerShare() = default;

// Lists on the caller's thread with no time limit, unlike listVerifiedMount().
std::optional<ServerShare::VerifiedMount> ServerShare::currentVerifiedMount() const
{
    return verifiedMountIn(*mounts_, config_);
}

template <class T>
Task<std::optional<T>> ServerShare::boundedCheck(std::function<std::optional<T>()> check,
                                                 std::chrono::nanoseconds limit)
{
    // Must be called on the queue. An empty result can mean that nothing was found, that the check
    // threw or that time ran out; a caller that must tell these apart wraps its value in a second
    // optional.
    queue_.requireCurrent();
    const WaitLimits limits{{}, limit};
    Task<std::optional<T>> checking = runBlocking(checks_, std::move(check), limits);
    // A check that failed or did not answer in time (its late answer is dropped) found nothing.
    try {
        co_return co_await std::move(checking);
    } catch (...) {
        co_return std::nullopt;
    }
}

Task<std::optional<ServerShare::VerifiedMount>> ServerShare::listVerifiedMount()
{
    queue_.requireCurrent();
    // Outer: the listing answered; inner: what it found.
    std::function<std::optional<std::optional<VerifiedMount>>()> list =
        [mounts = mounts_, config = config_]() -> std::optional<std::optional<VerifiedMount>> {
        // The lambda owns copies of the table pointer and the configuration, because a listing
        // past its limit may still be running after its caller has gone on. in_place fills the
        // outer optional even when no mount was found, so "no share" differs from "no answer".
        return std::optional<std::optional<VerifiedMount>>(std::in_place, verifiedMountIn(*mounts, config));
    };
    std::optional<std::optional<VerifiedMount>> listed = co_await boundedCheck(std::move(list), mountListingTimeout);
    // Unlisted, a mount cannot be verified.
    if (!listed)
        throw Failure(Failure::Kind::mountFailed);
    co_return *listed;
}

Task<bool> ServerShare::isReachable(std::chrono::nanoseconds timeout)
{
    co_await resumeOn(queue_);
    const std::uint16_t port = policy::studioServerPort(config_);
    // Port 0 counts as unreachable without touching the network.
    if (port == 0)
        co_return false;
    // One source serves both sides: firstOf cancels it when time runs out, and the connection
    // attempt listens to its token.
    CancellationSource stop;
    Task<bool> connecting = connects(policy::studioServerHost(config_), port, stop.token());
    FirstOfOptions<bool> options;
    options.stop = stop;
    // A connection that does not open in time (it is cancelled then) means unreachable.
    const std::optional<bool> connected = co_await firstOf(std::move(connecting), timeout, std::move(options));
    // Empty means the time ran out and false means the connection failed; both count as
    // unreachable.
    const bool reachable = connected.value_or(false);
    co_return reachable;
}

Task<ServerShare::Status> ServerShare::status()
{
    co_await resumeOn(queue_);
    const bool reachable = co_await isReachable(probeTimeout);
    // An unreachable server is reported without a mount, even if the share is still in the mount
    // table.
    if (!reachable)
        co_return Status{std::nullopt, false};
    std::optional<VerifiedMount> mount;
    try {
        // A listing that gives no answer is reported like a missing mount, so status() does not
        // throw that failure.
        mount = co_await listVerifiedMount();
    } catch (const Failure&) {
    }
    co_return Status{mount, true};
}

Task<void> ServerShare::mountIfReachableOnLaunch()
{
    co_await resumeOn(queue_);
    std::optional<std::string> failure;
    try {
        // An existing mount ends this early, without a probe of the server; otherwise the attempt
        // below does its own probe.
        if (co_await listVerifiedMount()) {
            log_.debug("Studio SMB share already mounted.");
            co_return;
        }
        const VerifiedMount mount = co_await startOrJoinMount(false);
        log_.info("Auto-mounted studio SMB share at {}", maskHash(mount.mountPoint));
    } catch (const std::exception& error) {
        // At launch an ordinary failure is logged and not thrown, since no user asked for this
        // mount.
        failure = error.what();
    }
    if (failure)
        log_.info("Silent launch auto-mount skipped: {}", *failure);
}

Task<ServerShare::VerifiedMount> ServerShare::connect()
{
    co_await resumeOn(queue_);
    // Interactive, so the mounter may ask for a password. If the share is already mounted, the
    // attempt returns that mount without a mount request.
    co_return co_await startOrJoinMount(true);
}

Task<ServerShare::VerifiedMount> ServerShare::startOrJoinMount(bool interactive)
{
    queue_.requireCurrent();
    // A silent caller joins whatever attempt is running; an interactive one joins only an
    // interactive attempt, because a silent one cannot ask for a password.
    if (inFlightMount_ && (!interactive || inFlightMount_->interactive)) {
        // Copied before waiting, because the creator may reset inFlightMount_ in the meantime.
        const SharedTask<VerifiedMount> attempt = inFlightMount_->task;
        co_return co_await attempt;
    }
    if (inFlightMount_) {
        // A silent attempt is running and this caller may ask the user: take its mount, not its error.
        const SharedTask<VerifiedMount> silent = inFlightMount_->task;
        std::optional<VerifiedMount> mount;
        try {
            mount = co_await silent;
        } catch (...) {
        }
        if (mount)
            co_return *mount;
        // The field may have changed during the wait. If two connect() calls waited for the same
        // failed silent attempt, the first to resume starts a new one and the second joins it
        // here, so the user is asked once.
        if (inFlightMount_ && inFlightMount_->interactive) {
            const SharedTask<VerifiedMount> attempt = inFlightMount_->task;
            co_return co_await attempt;
        }
    }
    // The id tells attempts apart: if silent attempt 1 fails and a waiter stores attempt 2 before
    // the creator of 1 resumes, that creator sees 2 and leaves the field alone.
    const std::uint64_t id = ++attempts_;
    const SharedTask<VerifiedMount> attempt(mountTask(interactive));
    inFlightMount_ = InFlightMount{interactive, attempt, id};
    std::optional<VerifiedMount> mount;
    std::exception_ptr error;
    try {
        mount = co_await attempt;
    } catch (...) {
        // The error is kept so that the attempt is cleared after failure as well as success;
        // otherwise later callers would join a finished failure.
        error = std::current_exception();
    }
    // Only the creator clears the attempt, and only when no newer one replaced it.
    if (inFlightMount_ && inFlightMount_->id == id)
        inFlightMount_.reset();
    if (error)
        std::rethrow_exception(error);
    co_return *mount;
}

// The order matters: probing first lets an absent server fail within the probe's limit, and an
// existing mount is reused before the mounter is asked.
Task<ServerShare::VerifiedMount> ServerShare::mountTask(bool interactive)
{
    queue_.requireCurrent();
    const bool reachable = co_await isReachable(probeTimeout);
    if (!reachable)
        throw Failure(Failure::Kind::unreachable);
    // A listing that does not answer fails the attempt: a mount made now could not be verified either.
    if (std::optional<VerifiedMount> mount = co_await listVerifiedMount())
        co_return *mount;
    co_return co_await performMount(interactive, interactive ? interactiveMountTimeout : silentMountTimeout);
}

Task<ServerShare::VerifiedMount> ServerShare::performMount(bool allowUI, std::chrono::nanoseconds timeout)
{
    queue_.requireCurrent();
    CancellationSource stop;
    Task<MountOutcome> requesting = mountRequest(mounter_, policy::studioServerURL(config_), allowUI, stop.token());
    FirstOfOptions<MountOutcome> options;
    options.stop = stop;
    // Two layers: an empty `answered` means time ran out, while an answer that is itself empty
    // means mounted.
    const std::optional<MountOutcome> answered = co_await firstOf(std::move(requesting), timeout, std::move(options));
    // No answer in time: the mount failed, and its request was cancelled.
    const MountOutcome outcome = answered ? *answered : MountOutcome(Failure::Kind::mountFailed);
    // A value here is the reason for failure; empty is the good case.
    if (outcome)
        throw Failure(*outcome);
    // The mounter's success is not enough. The share must appear in the mount table and pass the
    // checks, which also supply the ids that later comparisons use.
    std::optional<VerifiedMount> mount = co_await listVerifiedMount();
    if (!mount)
        throw Failure(Failure::Kind::mountFailed);
    co_return *mount;
}

Task<ServerShare::ResolvedFolder> ServerShare::resolveProjectFolder(std::string relativePath)
{
    co_await resumeOn(queue_);
    // Checked before connect(), so a malformed path causes neither network traffic nor a password
    // prompt.
    if (!policy::validateServerRelativePath(relativePath))
        throw Failure(Failure::Kind::invalidPath);
    const VerifiedMount mount = co_await connect();
    using Found = std::pair<VerifiedFolder, std::optional<ServerIdentity>>;
    // Named, not a temporary of the co_await: GCC destroys such temporaries twice.
    std::function<std::optional<Found>()> walk = [mounts = mounts_, config = config_, mount,
                                                  relativePath]() -> std::optional<Found> {
        // No earlier folder exists to hand over yet, hence the nullopt; verifyBeforeFinderHandoff
        // passes the folder found here in that position.
        std::optional<VerifiedFolder> folder =
            policy::resolveServerFolder(relativePath, mount.url(), mount, std::nullopt, *mounts, config);
        if (!folder)
            return std::nullopt;
        // May be empty without failing the walk; the later check then skips the identity
        // comparison.
        std::optional<ServerIdentity> identity = serverIdentityOf(folder->url);
        return Found{std::move(*folder), std::move(identity)};
    };
    std::optional<Found> found = co_await boundedCheck(std::move(walk), folderCheckTimeout);
    // A walk that threw or ran out of time is reported as folderNotFound as well.
    if (!found)
        throw Failure(Failure::Kind::folderNotFound);
    co_return ResolvedFolder{mount, std::move(relativePath), std::move(found->first), std::move(found->second)};
}

// Repeats the resolution against the present state and returns the URL to open, or nothing if the
// mount, the folder or its identity no longer agrees. The result describes that moment, so it
// should be used right away.
Task<std::optional<std::string>> ServerShare::verifyBeforeFinderHandoff(ResolvedFolder resolved)
{
    co_await resumeOn(queue_);
    std::function<std::optional<std::string>()> check = [mounts = mounts_, config = config_,
                                                         resolved = std::move(resolved)]() -> std::optional<std::string> {
        const std::optional<VerifiedMount> mount = verifiedMountIn(*mounts, config);
        if (!mount || *mount != resolved.mount)
            return std::nullopt;
        const std::optional<VerifiedFolder> folder = policy::resolveServerFolder(
            resolved.relativePath, resolved.mount.url(), resolved.mount, resolved.folder, *mounts, config);
        // If an identity was recorded, it must be readable and equal now: an empty answer from GIO
        // differs from it and refuses the folder.
        if (!folder || (resolved.serverIdentity && serverIdentityOf(folder->url) != resolved.serverIdentity))
            return std::nullopt;
        return folder->url;
    };
    co_return co_await boundedCheck(std::move(check), folderCheckTimeout);
}

Task<std::optional<std::string>> ServerShare::verifyMountBeforeFinderHandoff(VerifiedMount mount)
{
    co_await resumeOn(queue_);
    std::function<std::optional<std::string>()> check = [mounts = mounts_, config = config_,
                                                         mount = std::move(mount)]() -> std::optional<std::string> {
        // An empty optional is unequal to a mount, so a vanished share and a replaced one are both
        // refused here.
        if (verifiedMountIn(*mounts, config) != mount)
            return std::nullopt;
        return mount.url();
    };
    co_return co_await boundedCheck(std::move(check), folderCheckTimeout);
}

} // namespace pellomar
