/*
 * Covers the update check's parts in the order an update passes through them: reading the public
 * key, verifying the feed's signature, comparing versions and parsing the offer. The last test
 * ties them to the user interface, where start enables the check action if the configured key can
 * be used. Keys, signatures and feeds are built in the tests, so no stored key material is needed.
 */
#include "shell/Updater.h"

#include "UpdateRoutes.h"
#include "support/MenuModelRows.h"

#include <giomm/init.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar {
namespace {

// The string is copied on return before g_autofree releases GLib's buffer. The fill value makes
// decoded bytes easy to recognise.
std::string base64OfBytes(std::size_t count, unsigned char fill = 7)
{
    std::vector<unsigned char> bytes(count, fill);
    g_autofree char* text = g_base64_encode(bytes.data(), bytes.size());
    return text;
}

TEST(UpdaterKeyTest, OnlyStrictBase64OfExactly32BytesIsAKey)
{
    // 31, 32 and 33 bytes all encode to 44 characters and differ in their padding: two, one and no
    // equals signs. The length of the text therefore proves nothing, and the decoded bytes must be
    // counted. GLib's decoder also skips characters outside the alphabet, so line breaks and
    // spaces need a check of their own.
    const std::string good = base64OfBytes(32);
    struct Case {
        const char* name;
        std::string text;
        bool usable;
    } cases[] = {
        {"32 bytes", good, true},
        {"31 bytes", base64OfBytes(31), false},
        {"33 bytes", base64OfBytes(33), false},
        {"empty", "", false},
        {"line break inside", good.substr(0, 20) + "\n" + good.substr(20), false},
        {"trailing line break", good + "\n", false},
        {"padding left off", good.substr(0, good.size() - 1), false},
        {"URL-safe alphabet", std::string(good).replace(0, 1, "-"), false},
        {"space", " " + good, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Updater::publicKey(c.text).has_value(), c.usable) << c.name;

    const auto key = Updater::publicKey(good);
    ASSERT_TRUE(key);
    // The first and last bytes show that the whole array was filled from the text.
    EXPECT_EQ((*key)[0], 7);
    EXPECT_EQ((*key)[31], 7);
}

TEST(UpdaterKeyTest, SignatureVerifiesOnlyTheSignedBytesUnderItsKey)
{
    const auto signer = UpdateRoutes::SigningKey::generate();
    // A second valid key pair tells a wrong signer apart from a malformed signature.
    const auto other = UpdateRoutes::SigningKey::generate();
    const auto key = Updater::publicKey(signer.publicKeyBase64());
    ASSERT_TRUE(key);
    const std::string feed = UpdateRoutes::feedText("2.0.0", "https://localhost/download");
    const std::string signature = signer.sign(feed);

    EXPECT_TRUE(Updater::verify(*key, feed, signature));
    // The signature covers the exact bytes. One added space, which would mean nothing to a JSON
    // parser, is enough to break it, so the feed must be verified as received and not after being
    // parsed and written again.
    EXPECT_FALSE(Updater::verify(*key, feed + " ", signature)) << "a changed feed";
    EXPECT_FALSE(Updater::verify(*key, feed, other.sign(feed))) << "another key's signature";
    // Four characters are one whole base64 group, so the rest still decodes, but to three bytes
    // too few. The zero bytes below have the right length and fail in the verification itself.
    EXPECT_FALSE(Updater::verify(*key, feed, signature.substr(4))) << "a cut signature";
    EXPECT_FALSE(Updater::verify(*key, feed, "")) << "no signature";
    EXPECT_FALSE(Updater::verify(*key, feed, base64OfBytes(64, 0))) << "64 zero bytes";
}

TEST(UpdaterFeedTest, VersionsCompareByTheirNumbers)
{
    // The order is 1, 0 or -1 for a newer, equal or older than b, and nullopt if a version cannot
    // be read. Missing parts count as zero, so 1.0 equals 1.0.0, and parts compare as numbers, so
    // 1.10.0 is newer than 1.9.9. Four parts are accepted and five refused, as are empty parts,
    // letters and a number too large for 32 bits.
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.0.0", "1.0.0", 0},  {"1.0", "1.0.0", 0},    {"1.0.1", "1.0.0", 1}, {"1.10.0", "1.9.9", 1},
        {"0.9", "1.0.0", -1},   {"2", "1.99.99", 1},    {"1.0.0.1", "1.0", 1}, {"01.2", "1.2", 0},
        {"1.0.0-beta", "1.0", std::nullopt}, {"1..0", "1.0", std::nullopt},   {"", "1.0", std::nullopt},
        {"1.0.0.0.0", "1.0", std::nullopt},  {"v1.0", "1.0", std::nullopt},   {"1.0.", "1.0", std::nullopt},
        {"9999999999", "1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterFeedTest, FeedNeedsAVersionAndAnHTTPSPage)
{
    const auto offer = Updater::parseFeed(R"({"version":"1.2.0","downloadPage":"https://studio.example/download"})");
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, (Updater::Offer{"1.2.0", "https://studio.example/download"}));

    // Each of the longer feeds breaks one rule: a missing field, a version that is a number or has
    // a suffix, or a page with another scheme, a user name, an empty host or a space.
    for (const char* feed : {
             "",
             "[]",
             R"({"version":"1.2.0"})",
             R"({"downloadPage":"https://studio.example/download"})",
             R"({"version":120,"downloadPage":"https://studio.example/download"})",
             R"({"version":"1.2.0-rc1","downloadPage":"https://studio.example/download"})",
             R"({"version":"1.2.0","downloadPage":"http://studio.example/download"})",
             R"({"version":"1.2.0","downloadPage":"file:///etc/passwd"})",
             R"({"version":"1.2.0","downloadPage":"https://user@studio.example/download"})",
             R"({"version":"1.2.0","downloadPage":"https:///download"})",
             R"({"version":"1.2.0","downloadPage":"https://studio.example/a b"})",
         })
        EXPECT_FALSE(Updater::parseFeed(feed)) << feed;
}

TEST(UpdaterStartTest, OnlyAUsableKeyMakesTheCheckAvailable)
{
    // There is no fixture here to do this, and it has to come before the first action or menu is
    // created.
    Gio::init();
    struct Case {
        const char* name;
        std::string key;
        bool available;
    } cases[] = {
        {"usable key", base64OfBytes(32), true},
        {"no key", "", false},
        {"31-byte key", base64OfBytes(31), false},
        {"33-byte key", base64OfBytes(33), false},
    };
    for (const auto& c : cases) {
        DeploymentConfig config;
        config.updatePublicKey = c.key;
        // The same URL in every row leaves the key as the only difference between them.
        config.updateFeedURL = "https://localhost:1/updates/feed.json";
        Updater updater(config, "1.0.0", [](const std::string&) {});
        // Even a usable key enables nothing until start has run.
        EXPECT_FALSE(updater.canCheckForUpdates()) << c.name << ": before start";
        EXPECT_FALSE(updater.checkAction()->get_enabled()) << c.name << ": before start";
        updater.start();
        EXPECT_EQ(updater.canCheckForUpdates(), c.available) << c.name;
        EXPECT_EQ(updater.checkAction()->get_enabled(), c.available) << c.name;
        if (!c.available) {
            // The call reports false when unavailable, so a caller that ignores the action's state
            // still gets an answer.
            EXPECT_FALSE(updater.checkForUpdates()) << c.name;
        }

        // The item is added with or without a usable key. The disabled action is what makes it
        // unavailable, so the menu keeps its shape.
        auto menu = Gio::Menu::create();
        updater.addCheckMenuItem(menu);
        EXPECT_EQ(menuModelRows(G_MENU_MODEL(menu->gobj())),
                  (std::vector<MenuModelRow>{{"Check for Updates…", "app.checkForUpdates", std::nullopt, ""}}));
    }
}

} // namespace
} // namespace pellomar
