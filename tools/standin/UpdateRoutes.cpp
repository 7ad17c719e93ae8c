/*
 * Serves an update feed and its detached signature over two GET routes, and makes the Ed25519 keys
 * and signatures for it. The constructor registers both handlers, which share one mutex-guarded
 * state with the object, and publish() replaces what they serve. Publishing with a key builds the
 * feed text first and signs those exact bytes, so the served body matches the served signature.
 */
#include "UpdateRoutes.h"

#include "base/Json.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pellomar {

// Owned jointly by the object and both handlers, because the handlers stay registered in the
// StandIn after the object is gone.
struct UpdateRoutes::State {
    std::mutex mutex;
    bool live = true;
    std::optional<std::string> feed;
    std::string signature;
};

// Takes ownership of the key. Both factories may pass null for a key they could not get, and the
// throw here reports it for them.
UpdateRoutes::SigningKey::SigningKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free)
{
    if (!key)
        throw std::runtime_error("no Ed25519 key");
}

UpdateRoutes::SigningKey UpdateRoutes::SigningKey::generate()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context && EVP_PKEY_keygen_init(context) == 1)
        EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    return SigningKey(key);
}

UpdateRoutes::SigningKey UpdateRoutes::SigningKey::fromFile(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // A key of another type is freed and turned into null, so it ends in the constructor's
    // exception just like a file that does not parse.
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return SigningKey(key);
}

std::string UpdateRoutes::SigningKey::publicKeyBase64() const
{
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1)
        throw std::runtime_error("no public key");
    g_autofree char* text = g_base64_encode(raw, length);
    return text;
}

std::string UpdateRoutes::SigningKey::sign(std::string_view message) const
{
    std::vector<unsigned char> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument is null and the whole message goes
    // through one EVP_DigestSign call.
    const bool signed_ = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                         EVP_DigestSign(context, signature.data(), &length,
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signed_)
        throw std::runtime_error("signing failed");
    g_autofree char* text = g_base64_encode(signature.data(), length);
    return text;
}

UpdateRoutes::UpdateRoutes(StandIn& standIn) : state_(std::make_shared<State>())
{
    auto serve = [state = state_](bool signature) {
        return [state, signature](const StandIn::Request&) {
            std::lock_guard lock(state->mutex);
            // An empty feed still counts as published; a feed never set or a destroyed owner gives
            // 404, on the signature route too.
            if (!state->live || !state->feed)
                return StandIn::Reply::text(404, "no update published");
            if (signature)
                return StandIn::Reply::text(200, state->signature);
            return StandIn::Reply::json(200, *state->feed);
        };
    };
    standIn.addHandler("GET", std::string(feedPath), serve(false));
    standIn.addHandler("GET", std::string(signaturePath), serve(true));
}

UpdateRoutes::~UpdateRoutes()
{
    std::lock_guard lock(state_->mutex);
    state_->live = false;
}

void UpdateRoutes::publish(std::string feed, std::string signature)
{
    std::lock_guard lock(state_->mutex);
    state_->feed = std::move(feed);
    state_->signature = std::move(signature);
}

void UpdateRoutes::publish(const SigningKey& key, const std::string& version, const std::string& downloadPage)
{
    // Signing comes before the other overload takes the mutex, so if it throws, the earlier feed
    // and signature stay in place.
    auto feed = feedText(version, downloadPage);
    auto signature = key.sign(feed);
    publish(std::move(feed), std::move(signature));
}

std::string UpdateRoutes::feedText(const std::string& version, const std::string& downloadPage)
{
    Json feed;
    feed["version"] = version;
    feed["downloadPage"] = downloadPage;
    return feed.dump() + "\n";
}

} // namespace pellomar
