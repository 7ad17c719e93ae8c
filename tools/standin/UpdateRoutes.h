#pragma once

// The stand-in's signed update feed:
//   GET /updates/feed.json      the feed (JSON: "version", "downloadPage")
//   GET /updates/feed.json.sig  the Base64 Ed25519 signature of the feed's bytes
// Both answer 404 until something is published. Tests publish feeds of their own, signed or not.

#include "StandIn.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace pellomar {

class UpdateRoutes {
public:
    static constexpr std::string_view feedPath = "/updates/feed.json";
    static constexpr std::string_view signaturePath = "/updates/feed.json.sig";

    // An Ed25519 private key.
    class SigningKey {
    public:
        static SigningKey generate();
        // A PEM private key file, as `openssl genpkey -algorithm ed25519` writes it. Throws when unreadable.
        static SigningKey fromFile(const std::filesystem::path& path);

        // Standard Base64 of the 32-byte public key.
        std::string publicKeyBase64() const;
        // Standard Base64 of the 64-byte signature of `message`.
        std::string sign(std::string_view message) const;

    private:
        explicit SigningKey(EVP_PKEY* key);
        std::shared_ptr<EVP_PKEY> key_;
    };

    // Adds the two routes to `standIn`; they serve what this holds for as long as it lives.
    explicit UpdateRoutes(StandIn& standIn);
    ~UpdateRoutes();
    UpdateRoutes(const UpdateRoutes&) = delete;
    UpdateRoutes& operator=(const UpdateRoutes&) = delete;

    // Serves `feed` and `signature` exactly as given.
    void publish(std::string feed, std::string signature);
    // Serves a feed of this version and download page, signed with `key`.
    void publish(const SigningKey& key, const std::string& version, const std::string& downloadPage);

    static std::string feedText(const std::string& version, const std::string& downloadPage);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace pellomar
