// The roads of an accepted message: the tool actions, the Minutes actions and the calendar read. Each answers the
// page once, after its callee has finished. Payloads are never logged.

#include "bridge/ToolsBridge.h"

#include "base/async/Errors.h"
#include "studio/ServerShare.h"
#include "studio/SketchUpInstaller.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesBridgeError.h"

#include <glib.h>

namespace pellomar {

namespace {

constexpr const char* toolFailed = "The Mac tools request couldn’t be completed.";

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    // GLib allocates the text; it is copied into the returned string before g_autofree releases
    // it. Three bytes become four characters, so the bytes of Man give TWFu.
    g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
    return text;
}

} // namespace

// Gives the failure types listed here their own text. Anything else gets the generic sentence, so
// the wording of an unexpected exception does not reach the page. The menus' alerts use the same
// texts.
std::string ToolsBridge::toolErrorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MinutesBridgeError& failure) {
        return std::string(failure.rawValue());
    } catch (const Failure& failure) {
        return failure.what();
    } catch (const SketchUpInstaller::Failure& failure) {
        return failure.what();
    } catch (const ServerShare::Failure& failure) {
        return failure.what();
    } catch (const CallRecorderRecords::Failure& failure) {
        return failure.what();
    } catch (...) {
        return toolFailed;
    }
}

// The bridge comes in as a by-value shared_ptr, so the coroutine frame keeps it alive until the
// reply is made.
Task<void> ToolsBridge::runTool(std::shared_ptr<ToolsBridge> self, ToolRequest request, ReplyHandler reply)
{
    std::optional<Json> value;
    std::exception_ptr error;
    try {
        value = co_await self->performTool(request);
    } catch (...) {
        error = std::current_exception();
    }
    // Replying happens outside the try block; a reply that threw inside it would be caught and
    // answered a second time.
    if (error)
        reply(std::nullopt, toolErrorText(error));
    else
        reply(std::move(value), std::nullopt);
}

// The optional fields of the request are dereferenced untested, so the request must already carry
// the ones its action needs, such as badgeCount for setBadge. Actions not handled here go on to
// performStudioTool.
Task<Json> ToolsBridge::performTool(const ToolRequest& request)
{
    using ToolsBridgePolicy::Action;
    switch (request.action) {
    case Action::status:
        co_return Json{{"version", shortVersion_}};
    case Action::checkForUpdates:
        co_return Json{{"started", updater_()}};
    case Action::setBadge:
        if (onSetBadge)
            onSetBadge(*request.badgeCount);
        co_return Json{{"count", *request.badgeCount}};
    case Action::notify: {
        // Stays false when no onNotify is set, so the page learns that nothing was shown.
        bool delivered = false;
        if (onNotify) {
            auto notify = onNotify; // the owner may replace the callback while it runs
            delivered = co_await notify(*request.notification);
        }
        co_return Json{{"delivered", delivered}};
    }
    case Action::openWindow:
        if (onOpenWindow)
            onOpenWindow(*request.windowURL);
        co_return Json{{"opened", true}};
    case Action::recordingStatus: {
        auto status = co_await callRecorder_->status();
        co_return status.dictionary();
    }
    case Action::startRecording: {
        auto status = co_await startRecordingFromPage(*request.mode, {});
        co_return status.dictionary();
    }
    case Action::stopRecording: {
        auto finished = co_await callRecorder_->stop();
        co_return finished.dictionary();
    }
    case Action::discardRecording:
        co_await callRecorder_->discard(*request.recordingID);
        co_return Json{{"discarded", true}};
    case Action::readRecordingChunk: {
        auto chunk = co_await callRecorder_->readChunk(*request.chunk);
        // JSON cannot carry raw bytes, so the data travels as base64 beside its offset, the total
        // size and the end mark.
        co_return Json{{"recordingId", request.chunk->recordingID.lowercased()},
                       {"offset", chunk.offset},
                       {"totalBytes", chunk.totalBytes},
                       {"eof", chunk.eof},
                       {"base64", base64(chunk.data)}};
    }
    default:
        break;
    }
    co_return co_await performStudioTool(request);
}

// Asks for consent, then starts a plain recording, or a Minutes one if prepareMinutes is given.
// The take is prepared only after approval, so a declined request makes none.
Task<ToolsBridge::Status> ToolsBridge::startRecordingFromPage(RecordingMode mode, PrepareMinutes prepareMinutes)
{
    // A call-prompt start also holds the shared gate, which would refuse with
    // recordingNotConfirmed; testing first lets the page hear busy instead.
    if (isStartingCallPrompt)
        throw MinutesBridgeError(MinutesBridgeError::Kind::busy);
    GateHold hold;
    if (!co_await passPageRecordingGate(mode, hold))
        throw Failure(Failure::Kind::recordingNotConfirmed);
    if (prepareMinutes) {
        auto take = co_await prepareMinutes();
        auto status = co_await callRecorder_->start(mode, std::optional<MinutesTake>(std::move(take)));
        co_return status;
    }
    auto status = co_await callRecorder_->start(mode);
    co_return status;
}

} // namespace pellomar
