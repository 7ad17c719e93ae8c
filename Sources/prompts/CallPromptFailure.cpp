/*
 * Sorts an exception caught at a recording start into one of four kinds and turns that kind into
 * the panel's sentence. The exception is examined once, during construction, so the object holds a
 * plain comparable kind and not the exception itself.
 */
#include "prompts/CallPromptFailure.h"

#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesBridgeError.h"

namespace pellomar {

namespace {

CallPromptFailure::Kind kindOf(const std::exception_ptr& error)
{
    using Kind = CallPromptFailure::Kind;
    // Rethrowing a null exception_ptr is undefined behaviour, so an empty one is answered before
    // the try.
    if (!error)
        return Kind::other;
    try {
        std::rethrow_exception(error);
    } catch (const MinutesBridgeError& failure) {
        if (failure.kind() == MinutesBridgeError::Kind::auth)
            return Kind::auth;
        if (failure.kind() == MinutesBridgeError::Kind::busy)
            return Kind::busy;
    } catch (const CallRecorderRecords::Failure& failure) {
        if (failure.kind() == CallRecorderRecords::Failure::Kind::microphonePermissionDenied)
            return Kind::microphone;
        if (failure.kind() == CallRecorderRecords::Failure::Kind::alreadyRecording)
            return Kind::busy;
    } catch (...) {
    }
    // Reached by unrelated exceptions and also by the two known types when their kind is not
    // picked out above, such as an invalid MinutesBridgeError.
    return Kind::other;
}

} // namespace

CallPromptFailure::CallPromptFailure(const std::exception_ptr& error) : kind_(kindOf(error)) {}

std::string_view CallPromptFailure::line() const
{
    switch (kind_) {
    case Kind::auth:
        return "Sign in to Pellomar first";
    case Kind::microphone:
        return "Microphone access is off";
    case Kind::busy:
        return "Another recording is starting";
    case Kind::other:
        break;
    }
    return "Couldn't start recording";
}

} // namespace pellomar
