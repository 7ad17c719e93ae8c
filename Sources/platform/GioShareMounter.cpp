/*
 * Mounts an SMB share through GVfs and reports the outcome through a callback. mount() builds an
 * Attempt and posts its start to the UI context; start() opens a round, GVfs puts its questions to
 * onAskPassword(), and the round ends in onMounted(), which starts another round, waits for the
 * share's folder to appear or finishes. Shared pointers in the request, the pending GVfs callback
 * and the folder poll keep the attempt alive. It holds the mounter by plain pointer, so the
 * mounter must outlive its running attempts. The account name is guarded by a mutex because
 * mount() may run on another thread.
 */
#include "platform/GioShareMounter.h"

#include "base/GObjectRef.h"
#include "base/async/Context.h"

#include <gio/gio.h>

#include <atomic>

namespace pellomar {

std::string smbURLWithUser(const std::string& url, const std::string& user)
{
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri || !g_uri_get_host(uri))
        return {};
    g_autofree char* escapedUser = g_uri_escape_string(user.c_str(), nullptr, FALSE);
    std::string text = std::string(g_uri_get_scheme(uri)) + "://";
    if (!user.empty())
        text += std::string(escapedUser) + "@";
    text += g_uri_get_host(uri);
    // GUri gives -1 when the URL names no port.
    if (g_uri_get_port(uri) != -1)
        text += ":" + std::to_string(g_uri_get_port(uri));
    text += g_uri_get_path(uri);
    return text;
}

// One mount, from its start on the UI context to its one completion. Lives on the UI thread, except cancel().
struct GioShareMounter::Attempt : std::enable_shared_from_this<Attempt> {
    GioShareMounter* owner = nullptr;
    std::string url;
    std::string user;
    bool allowUI = false;
    std::function<void(Result)> done;
    // One cancellable serves all rounds, so a cancel also stops a later round from starting.
    GCancellable* cancellable = g_cancellable_new();
    std::atomic<bool> finished{false};
    bool askedUser = false; // in any round of this attempt
    bool triedAgain = false; // after a question declined by another job

    // Per round (a changed account name starts a second round).
    GMountOperation* operation = nullptr;
    gulong askHandler = 0;
    gulong abortHandler = 0;
    std::function<void()> closePrompt;
    bool passwordGiven = false;
    bool declinedSilently = false;
    bool refused = false;
    bool userCancelled = false;
    std::optional<SharePasswordPrompt::Answer> carried; // the answer that asked for another account name
    Result pendingResult = Result::mounted;
    int visibilityChecks = 0;

    // The signal handlers carry a plain pointer to this attempt, so they must be disconnected
    // before it goes, even if GVfs still holds the operation.
    ~Attempt()
    {
        endRound();
        g_object_unref(cancellable);
    }

    void finish(Result result)
    {
        // The exchange lets only the first result through; later calls return without touching
        // `done`.
        if (finished.exchange(true))
            return;
        if (done)
            done(result);
        // Releases whatever the callback captured, since the request may keep the attempt long
        // after its result.
        done = nullptr;
    }

    void endRound()
    {
        // The member is emptied before the call, so closing the prompt cannot run the same
        // function twice if it leads back here.
        if (closePrompt)
            std::exchange(closePrompt, nullptr)();
        if (operation) {
            g_signal_handler_disconnect(operation, askHandler);
            g_signal_handler_disconnect(operation, abortHandler);
            g_object_unref(std::exchange(operation, nullptr));
        }
    }

    void start()
    {
        endRound();
        // Only the flags of one round are cleared. `carried`, `askedUser` and `triedAgain` must
        // survive, because they pass the answer on to the next round and limit the repeats.
        passwordGiven = declinedSilently = refused = userCancelled = false;
        operation = g_mount_operation_new();
        askHandler = g_signal_connect(operation, "ask-password", G_CALLBACK(&Attempt::onAskPassword), this);
        abortHandler = g_signal_connect(operation, "aborted", G_CALLBACK(&Attempt::onAborted), this);
        g_autoptr(GFile) file = g_file_new_for_uri(smbURLWithUser(url, user).c_str());
        // The callback owns a reference, so the attempt outlives a cancelled request.
        auto* self = new std::shared_ptr<Attempt>(shared_from_this());
        g_file_mount_enclosing_volume(file, G_MOUNT_MOUNT_NONE, operation, cancellable, &Attempt::onMounted, self);
    }

    // Replies to GVfs in one of three ways: abort for a cancelled question, abort with the answer
    // kept for a new round under another name, or hand over the password.
    void answer(GMountOperation* op, const std::optional<SharePasswordPrompt::Answer>& answer, GAskPasswordFlags flags,
                const char* defaultDomain)
    {
        if (!answer) {
            userCancelled = true;
            g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        const std::string name = answer->user.empty() ? user : answer->user;
        // If the mount began as "anna", the user enters "ben" and GVfs did not ask for a name,
        // this round is aborted and onMounted() starts one for "ben". When GVfs did ask for a
        // name, it can be set on the running operation instead.
        if (name != user && !(flags & G_ASK_PASSWORD_NEED_USERNAME)) {
            // The account is part of the share's mount: mount again under the new name.
            carried = answer;
            carried->user = name;
            g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        if (flags & G_ASK_PASSWORD_NEED_USERNAME)
            g_mount_operation_set_username(op, name.c_str());
        if ((flags & G_ASK_PASSWORD_NEED_DOMAIN) && defaultDomain)
            g_mount_operation_set_domain(op, defaultDomain);
        g_mount_operation_set_anonymous(op, FALSE);
        g_mount_operation_set_password(op, answer->password.c_str());
        g_mount_operation_set_password_save(op, answer->remember ? G_PASSWORD_SAVE_PERMANENTLY : G_PASSWORD_SAVE_NEVER);
        // Set before the reply, so that another question in this round is recognised as a refusal.
        passwordGiven = true;
        g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
    }

    static void onAskPassword(GMountOperation* op, const char* /*message*/, const char* defaultUser,
                              const char* defaultDomain, GAskPasswordFlags flags, Attempt* self)
    {
        // This handler answers: the default one would answer "unhandled" at once.
        g_signal_stop_emission_by_name(op, "ask-password");
        // A finished attempt has nobody left to answer, and a question that needs no password is
        // not one the prompt can settle.
        if (self->finished || !(flags & G_ASK_PASSWORD_NEED_PASSWORD)) {
            g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        if (!self->allowUI) {
            self->declinedSilently = true;
            g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        if (self->passwordGiven) {
            // Asked again: the server refused what was given.
            self->refused = true;
            g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
            return;
        }
        // The user already typed this password in the previous round. onMounted() has made the
        // carried name the attempt's own, so answer() goes on to send the password rather than
        // abort again. Taking the value out means it is used once.
        if (self->carried) {
            const SharePasswordPrompt::Answer carried = *std::exchange(self->carried, std::nullopt);
            self->answer(op, carried, flags, defaultDomain);
            return;
        }
        g_autoptr(GUri) uri = g_uri_parse(self->url.c_str(), G_URI_FLAGS_NONE, nullptr);
        SharePasswordPrompt::Question question;
        if (uri) {
            question.server = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
            if (g_uri_get_port(uri) != -1)
                question.server += ":" + std::to_string(g_uri_get_port(uri));
            // The path "/music" is shown as the share "music".
            const std::string path = g_uri_get_path(uri);
            question.share = path.starts_with('/') ? path.substr(1) : path;
        }
        question.user = defaultUser && *defaultUser ? defaultUser : self->user;
        question.userEditable = true;
        self->askedUser = true;
        // The prompt holds the attempt only weakly, so an open question does not keep it alive. It
        // does retain the operation, so its address cannot be reused and the comparison below
        // reliably drops an answer meant for an earlier round.
        std::weak_ptr<Attempt> weak = self->weak_from_this();
        auto held = GObjectRef<GMountOperation>::retain(op);
        self->closePrompt = self->owner->prompt_->ask(
            question, [weak, held, flags, domain = std::string(defaultDomain ? defaultDomain : "")](
                          std::optional<SharePasswordPrompt::Answer> answer) {
                const std::shared_ptr<Attempt> attempt = weak.lock();
                if (!attempt || attempt->operation != held.get())
                    return;
                // The question has been answered, so there is nothing left for endRound() to
                // close.
                attempt->closePrompt = nullptr;
                attempt->answer(held.get(), answer, flags, domain.empty() ? nullptr : domain.c_str());
            });
    }

    // GVfs lists a new share in its FUSE folder a moment after the mount completes: report the mount once it
    // is there (or after a few seconds, when the mount then fails to verify).
    void finishWhenVisible(GFile* file, Result result)
    {
        g_autofree char* path = g_file_get_path(file);
        // A share without a local path has no folder to wait for.
        if (!path || isListed(path)) {
            finish(result);
            return;
        }
        // The pair belongs to the timer source, whose destroy function deletes it; until then it
        // keeps the attempt alive.
        auto* poll = new std::pair<std::shared_ptr<Attempt>, std::string>(shared_from_this(), path);
        GSource* source = g_timeout_source_new(50);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto& [attempt, where] = *static_cast<std::pair<std::shared_ptr<Attempt>, std::string>*>(data);
                // Gives up after 60 checks 50 ms apart, about 3 seconds, and still reports the
                // pending result, since the mount itself has completed.
                if (isListed(where) || ++attempt->visibilityChecks >= 60 || attempt->finished) {
                    attempt->finish(attempt->pendingResult);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            poll, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<Attempt>, std::string>*>(data); });
        pendingResult = result;
        // Polls on the context this callback runs in, so the attempt stays on its own thread. The
        // context takes its own reference to the source, so ours is dropped right after.
        g_source_attach(source, g_main_context_get_thread_default() ? g_main_context_get_thread_default()
                                                                   : g_main_context_default());
        g_source_unref(source);
    }

    // The share's folder is listed in its parent (the FUSE folder) and is a folder.
    static bool isListed(const std::string& path)
    {
        // For "/a/b" this looks for the entry "b" in "/a". A parent that cannot be opened gives no
        // entries and counts as not listed.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
            return false;
        g_autoptr(GDir) parent = g_dir_open(path.substr(0, slash).c_str(), 0, nullptr);
        const std::string name = path.substr(slash + 1);
        while (const char* entry = parent ? g_dir_read_name(parent) : nullptr) {
            if (name == entry)
                return true;
        }
        return false;
    }

    // GVfs withdrew the question, so only the prompt is closed here; the result still arrives in
    // onMounted().
    static void onAborted(GMountOperation*, Attempt* self)
    {
        if (self->closePrompt)
            std::exchange(self->closePrompt, nullptr)();
    }

    static void onMounted(GObject* source, GAsyncResult* result, gpointer data)
    {
        // Takes back the reference that start() allocated. It is released on return, so whatever
        // outlives this call, such as a new round or the poll, must hold its own.
        std::unique_ptr<std::shared_ptr<Attempt>> holder(static_cast<std::shared_ptr<Attempt>*>(data));
        Attempt& self = **holder;
        GError* error = nullptr;
        const bool ok = g_file_mount_enclosing_volume_finish(G_FILE(source), result, &error);
        g_autoptr(GError) owned = error;
        if (self.closePrompt)
            std::exchange(self.closePrompt, nullptr)();
        if (ok) {
            // The name is kept only after a successful mount, so a mistyped account is not
            // proposed next time.
            self.owner->remember(self.user);
            self.finishWhenVisible(G_FILE(source), Result::mounted);
            return;
        }
        // Checked before the error is sorted, because answer() aborted this round on purpose and
        // its error says nothing about the share.
        if (self.carried && !self.finished && !g_cancellable_is_cancelled(self.cancellable)) {
            self.user = self.carried->user;
            self.start();
            return;
        }
        // A question declined that this attempt never showed: GVfs joined the request to a job still running for
        // the same share (a silent attempt that timed out here) and ended it with that job's outcome. That job has
        // ended now; ask once more, for ourselves.
        const bool declinedElsewhere = !self.userCancelled && !self.declinedSilently && !self.refused
            && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED_HANDLED)
                || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
        if (declinedElsewhere && self.allowUI && !self.askedUser && !self.triedAgain && !self.finished
            && !g_cancellable_is_cancelled(self.cancellable)) {
            // Allows one repeat per attempt, so a question declined elsewhere again ends as a
            // failure instead of looping.
            self.triedAgain = true;
            self.start();
            return;
        }
        // The flags are needed because an aborted question looks much the same in the error
        // whether the server refused, nobody could be asked or the user cancelled. An existing
        // mount is tested first and still waits for its folder.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ALREADY_MOUNTED))
            self.finishWhenVisible(G_FILE(source), Result::alreadyMounted);
        else if (self.refused || self.declinedSilently || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
            self.finish(Result::authenticationFailed);
        else if (self.userCancelled)
            self.finish(Result::cancelled);
        else
            self.finish(Result::failed);
        self.carried.reset();
        self.endRound();
    }
};

namespace {

// The caller's handle on an attempt. It shares ownership, so cancel() remains valid after the
// attempt has finished.
class GioRequest final : public ShareMounter::Request {
public:
    GioRequest(std::shared_ptr<GioShareMounter::Attempt> attempt, GMainContext* context)
        : attempt_(std::move(attempt)), context_(context)
    {
    }
    void cancel() override
    {
        // A GCancellable may be cancelled from any thread, but the prompt belongs to the UI
        // thread, so closing it is posted there. The posted function holds its own reference in
        // case the request is dropped first.
        g_cancellable_cancel(attempt_->cancellable);
        post(context_, [attempt = attempt_] {
            if (attempt->closePrompt)
                std::exchange(attempt->closePrompt, nullptr)();
        });
    }

private:
    std::shared_ptr<GioShareMounter::Attempt> attempt_;
    GMainContext* context_;
};

} // namespace

GioShareMounter::GioShareMounter(std::shared_ptr<SharePasswordPrompt> prompt, std::string user, GMainContext* uiContext)
    : prompt_(std::move(prompt)), uiContext_(uiContext ? uiContext : g_main_context_default()), user_(std::move(user))
{
    if (user_.empty())
        user_ = g_get_user_name();
}

std::string GioShareMounter::user() const
{
    std::lock_guard lock(mutex_);
    return user_;
}

void GioShareMounter::remember(const std::string& user)
{
    std::lock_guard lock(mutex_);
    user_ = user;
}

std::shared_ptr<ShareMounter::Request> GioShareMounter::mount(const std::string& url, bool allowUI,
                                                              std::function<void(Result)> done)
{
    // A URL that cannot be parsed or has no host gives a null request, and `done` is then never
    // called.
    if (smbURLWithUser(url, user()).empty())
        return nullptr;
    auto attempt = std::make_shared<Attempt>();
    attempt->owner = this;
    attempt->url = url;
    attempt->user = user();
    attempt->allowUI = allowUI;
    attempt->done = std::move(done);
    post(uiContext_, [attempt] {
        // cancel() may come before the posted start runs; the attempt then ends as cancelled
        // without contacting GVfs.
        if (!g_cancellable_is_cancelled(attempt->cancellable))
            attempt->start();
        else
            attempt->finish(Result::cancelled);
    });
    return std::make_shared<GioRequest>(attempt, uiContext_);
}

} // namespace pellomar
