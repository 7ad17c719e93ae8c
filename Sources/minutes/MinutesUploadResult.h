#pragma once

// The outcome of one Minutes upload step: a confirmed part with the server's recording id, or a failure with a
// reason code, the HTTP status and a sentence for the user. All three reach the page unchanged. Whatever the
// server or the network answers is one of these values; only a request that cannot be formed and a cancelled
// task are errors.

#include "base/Json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace pellomar {

class MinutesUploadResult {
public:
    enum class Kind : std::uint8_t { confirmed, failed };

    struct Failure {
        std::string reason;      // "auth_required", "too_large", "server" or "network"
        std::int64_t status = 0; // the reply's HTTP status; 0 when none applies
        std::string message;     // for the user

        friend bool operator==(const Failure&, const Failure&) = default;
    };

    // What the classification reads of the server's reply to a part upload.
    struct Response {
        std::int64_t status = 0;
        std::optional<std::string> mimeType; // Content-Type without parameters; none when the reply has none
        std::optional<std::string> location; // the Location header, as sent
        std::string url;                     // the URL the reply came from (redirects are never followed)
    };

    // The longest confirmation body that is decoded.
    static constexpr std::size_t maxConfirmationBytes = 65'536;
    // Where the access gateway sends a visitor who must sign in.
    static constexpr std::string_view gatewayLoginPath = "/cdn-cgi/access/login";

    // `status`: the HTTP status of the confirming reply, kept for a caller that cannot use the confirmation.
    static MinutesUploadResult confirmed(std::string recordingID, std::int64_t status = 200);
    static MinutesUploadResult failed(std::string reason, std::int64_t status, std::string message);

    // No HTTP reply was received.
    static MinutesUploadResult network();
    // The part is over the 50,000,000-byte limit.
    static MinutesUploadResult tooLarge();
    // Nothing playable to send.
    static MinutesUploadResult noAudio();
    // Confirmed by the server, but the local copy could not be cleared.
    static MinutesUploadResult notRemoved();
    // The signed-in identity is not the take's owner, or the server asks for sign-in.
    static MinutesUploadResult auth(std::int64_t status = 401);
    // The server's reply with this status confirmed nothing that can be used: the part is sent again later.
    static MinutesUploadResult notConfirmed(std::int64_t status);

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    bool isConfirmed() const noexcept { return kind() == Kind::confirmed; }
    // The server's recording id, exactly as sent; throws std::bad_variant_access for a failure.
    const std::string& recordingID() const { return std::get<0>(payload_).id; }
    // The HTTP status of the confirming reply; throws std::bad_variant_access for a failure.
    std::int64_t confirmedStatus() const { return std::get<0>(payload_).status; }
    // Throws std::bad_variant_access for a confirmation.
    const Failure& failure() const { return std::get<1>(payload_); }

    // A failure that waiting and sending again does not cure: the take goes back to its owner.
    bool requiresOwnerAction() const;

    // The page's reply: {"ok": true, "recording": {"id"}} or {"ok": false, "reason", "status", "message"}.
    Json value() const;

    // The result of the server's reply to a part upload and its body (of which only the first
    // maxConfirmationBytes + 1 bytes matter). Pure; never throws.
    static MinutesUploadResult classify(const Response& response, std::string_view data);

    // Confirmations are equal by their recording id: the reply's status is not part of what the page receives.
    friend bool operator==(const MinutesUploadResult& a, const MinutesUploadResult& b);
    friend std::ostream& operator<<(std::ostream& out, const MinutesUploadResult& result);

private:
    struct Confirmation {
        std::string id;
        std::int64_t status = 200;
    };

    explicit MinutesUploadResult(std::variant<Confirmation, Failure> payload) : payload_(std::move(payload)) {}

    std::variant<Confirmation, Failure> payload_;
};

} // namespace pellomar
