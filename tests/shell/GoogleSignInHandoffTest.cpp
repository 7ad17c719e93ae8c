/*
 * Checks the URL rules of a Google sign-in that leaves the page and comes back through a pellomar:
 * callback. The cases follow the path of a sign-in: a start URL is recognised, a session may begin
 * from the sign-in origin, the callback is parsed into a code or an error, and then the code
 * becomes a completion URL or the error becomes a notice. The tests share no changing state, so
 * they can run in any order. Release and development deployments are both used, since the expected
 * hosts and ports come from the configuration.
 */
#include "shell/GoogleSignInHandoff.h"

#include "support/TestDeployments.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

using namespace NavigationPolicy;

// 26 small letters, 10 capitals, 4 digits, then "-", "_" and "Z" make 43. Having both "-" and "_"
// covers the two characters in which base64url differs from plain base64.
const std::string code43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The optional is
// returned as it is, since several of the functions under test take one.
std::optional<Url> url(std::string_view text)
{
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << "test URL does not parse: " << text;
    return parsed;
}

// Turns a callback into text holding its kind and its payload, so that two callbacks can be
// compared with EXPECT_EQ and a mismatch prints readably. Errors appear as their enum number.
std::string describe(const GoogleAuthCallback& callback)
{
    if (const auto* code = callback.codeValue())
        return "code(" + *code + ")";
    if (const auto error = callback.errorValue())
        return "error(" + std::to_string(static_cast<int>(*error)) + ")";
    return "invalid";
}

TEST(GoogleSignInHandoff, CallbackParsing)
{
    // The rows below cut or add one character to reach 42 and 44. With a different starting length
    // they would no longer test the edges of the rule.
    ASSERT_EQ(code43.size(), 43u);
    const auto code = GoogleAuthCallback::code(code43);
    const auto invalid = GoogleAuthCallback::invalid();
    // Scheme and host match in any letter case, but the path does not. Mind the error names:
    // provider_refused maps to refused, while google_refused maps to failed. Some bad codes have
    // the right length once decoded: 42 characters plus "%3D" give 43 with a "=", and 41 plus
    // "%C3%A9" give 43 bytes, so counting alone would let them through.
    const std::pair<std::string, GoogleAuthCallback> cases[] = {
        {"pellomar://auth/google?code=" + code43, code},
        {"PELLOMAR://AUTH/google?code=" + code43, code},
        {"pellomar://auth/google?error=wrong_domain", GoogleAuthCallback::error(GoogleAuthError::wrongDomain)},
        {"pellomar://auth/google?error=session_expired", GoogleAuthCallback::error(GoogleAuthError::sessionExpired)},
        {"pellomar://auth/google?error=google_unavailable", GoogleAuthCallback::error(GoogleAuthError::unavailable)},
        {"pellomar://auth/google?error=provider_refused", GoogleAuthCallback::error(GoogleAuthError::refused)},
        {"pellomar://auth/google?error=google_refused", GoogleAuthCallback::error(GoogleAuthError::failed)},
        // Path, authority and the one query item are exact.
        {"pellomar://auth/GOOGLE?code=" + code43, invalid},
        {"pellomar://auth/google/?code=" + code43, invalid},
        {"pellomar://auth/%67oogle?code=" + code43, invalid},
        {"pellomar://authx/google?code=" + code43, invalid},
        {"pellomar:///google?code=" + code43, invalid},
        {"pellomar:auth/google?code=" + code43, invalid},
        {"https://auth/google?code=" + code43, invalid},
        {"pellomar://auth/google?code=" + code43 + "#x", invalid},
        {"pellomar://auth:443/google?code=" + code43, invalid},
        {"pellomar://auth:/google?code=" + code43, invalid},
        {"pellomar://me@auth/google?code=" + code43, invalid},
        {"pellomar://auth/google?code=" + code43 + "&code=" + code43, invalid},
        {"pellomar://auth/google?code=" + code43 + "&state=x", invalid},
        {"pellomar://auth/google?code", invalid},
        {"pellomar://auth/google?", invalid},
        {"pellomar://auth/google", invalid},
        {"pellomar://auth/google?Code=" + code43, invalid},
        {"pellomar://auth/google?token=" + code43, invalid},
        // The code is 43 base64url characters.
        {"pellomar://auth/google?code=" + code43.substr(1), invalid},
        {"pellomar://auth/google?code=" + code43 + "A", invalid},
        {"pellomar://auth/google?code=" + code43.substr(1) + "+", invalid},
        {"pellomar://auth/google?code=" + code43.substr(1) + "/", invalid},
        {"pellomar://auth/google?code=" + code43.substr(1) + "%3D", invalid},
        {"pellomar://auth/google?code=" + code43.substr(2) + "%C3%A9", invalid},
        {"pellomar://auth/google?code=" + code43.substr(1) + "%zz", invalid},
        // Error codes are case-sensitive and from the table only.
        {"pellomar://auth/google?error=WRONG_DOMAIN", invalid},
        {"pellomar://auth/google?error=access_denied", invalid},
        {"pellomar://auth/google?error=", invalid},
    };
    // Each row has to parse as a Url first, even the ones with "%zz" or an empty port, so a
    // refusal comes from the callback parser and not from Url::parse.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(describe(parseGoogleAuthCallback(*url(text))), describe(expected)) << text;
}

// The other query items do not matter, but there must be exactly one redirect_uri and it must name
// this deployment's own callback.
TEST(GoogleSignInHandoff, StartURLCarriesExactlyOurRedirect)
{
    const auto release = releaseDeployment();
    const auto dev = devDeployment();
    // The percent-encoded form of the value in the second row. Both are accepted, so the
    // comparison is made on the decoded value.
    const std::string redirect = "redirect_uri=https%3A%2F%2Flogin.pellomar.example%2Flogin%2Fgoogle%2Fcallback";
    const std::string start = "https://accounts.idp.example/o/oauth2/v2/auth?client_id=c&scope=openid&";
    // The outer URL is compared by its parts, so capitals in the host and an explicit :443 are
    // fine there. The redirect value is compared as text: the same two variations inside it are
    // refused.
    const std::tuple<const DeploymentConfig*, std::string, bool> cases[] = {
        {&release, start + redirect + "&state=s", true},
        {&release, start + "redirect_uri=https://login.pellomar.example/login/google/callback", true},
        {&release, "HTTPS://Accounts.IDP.example:443/o/oauth2/v2/auth?" + redirect, true},
        {&release, start + redirect + "&" + redirect, false},
        {&release, start + "state=s", false},
        {&release, start + "REDIRECT_URI=https://login.pellomar.example/login/google/callback", false},
        {&release, start + "redirect_uri", false},
        {&release, start + "redirect_uri=https://login.pellomar.example/login/google/callback/", false},
        {&release, start + "redirect_uri=https://login.other.example/login/google/callback", false},
        {&release, start + "redirect_uri=https://LOGIN.pellomar.example/login/google/callback", false},
        {&release, start + "redirect_uri=https://login.pellomar.example:443/login/google/callback", false},
        {&release, "https://accounts.idp.example/o/oauth2/v2/auth/?" + redirect, false},
        {&release, "https://accounts.idp.example/o/oauth2/auth?" + redirect, false},
        {&release, "https://accounts.idp.example:8443/o/oauth2/v2/auth?" + redirect, false},
        {&release, "http://accounts.idp.example/o/oauth2/v2/auth?" + redirect, false},
        {&release, "https://me@accounts.idp.example/o/oauth2/v2/auth?" + redirect, false},
        {&release, "https://evil.test/o/oauth2/v2/auth?" + redirect, false},
        // Development: our callback carries the stand-in's port; the identity provider stays on 443.
        {&dev, "https://accounts.identity.localhost/o/oauth2/v2/auth?redirect_uri="
               "https://login.localhost:8443/login/google/callback", true},
        {&dev, "https://accounts.identity.localhost/o/oauth2/v2/auth?redirect_uri="
               "https://login.localhost/login/google/callback", false},
    };
    for (const auto& [config, text, expected] : cases)
        EXPECT_EQ(isGoogleSignInStartURL(*config, url(text)), expected) << text;
    // A missing URL is an ordinary "no", so callers need not check for it first.
    EXPECT_FALSE(isGoogleSignInStartURL(release, std::nullopt));
}

// One of the two page URLs on the sign-in origin is enough, in either position, and the other may
// be foreign or missing. The final flag must be true as well.
TEST(GoogleSignInHandoff, SessionStartsOnlyInTheTopFrameFromTheSignInOrigin)
{
    const auto config = releaseDeployment();
    const auto start = url("https://accounts.idp.example/o/oauth2/v2/auth?redirect_uri="
                           "https://login.pellomar.example/login/google/callback");
    const auto signIn = url("https://login.pellomar.example/login");
    const auto app = url("https://pellomar.example/");
    const auto foreign = url("https://www.foreign.test/");
    EXPECT_TRUE(shouldStartGoogleAuthSession(config, start, signIn, foreign, true));
    EXPECT_TRUE(shouldStartGoogleAuthSession(config, start, foreign, signIn, true));
    EXPECT_TRUE(shouldStartGoogleAuthSession(config, start, std::nullopt, signIn, true));
    // Both URLs match here, so the false flag alone causes the refusal.
    EXPECT_FALSE(shouldStartGoogleAuthSession(config, start, signIn, signIn, false));
    EXPECT_FALSE(shouldStartGoogleAuthSession(config, start, app, foreign, true));
    // The port is part of the origin: the right host on 8443 does not count.
    EXPECT_FALSE(shouldStartGoogleAuthSession(config, start, url("https://login.pellomar.example:8443/"),
                                              std::nullopt, true));
    // Everything fits except the start URL, which lacks its redirect_uri.
    EXPECT_FALSE(shouldStartGoogleAuthSession(config, url("https://accounts.idp.example/o/oauth2/v2/auth"), signIn,
                                              signIn, true));
}

TEST(GoogleSignInHandoff, CompletionURLIsOnTheSignInOrigin)
{
    const auto release = googleCompleteURL(releaseDeployment(), code43);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(release);
    EXPECT_EQ(release->text(), "https://login.pellomar.example/login/google/complete?code=" + code43);
    const auto dev = googleCompleteURL(devDeployment(), code43);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->text(), "https://login.localhost:8443/login/google/complete?code=" + code43);
    // Lengths 42 and 44, then 43 characters ending in "&" or "#", which would change the structure
    // of the built URL, then nothing at all. The empty entry is spelled std::string() because a
    // braced list in a range-for must hold a single type.
    for (const std::string& bad : {code43.substr(1), code43 + "A", code43.substr(1) + "&", code43.substr(1) + "#",
                                   std::string()})
        EXPECT_FALSE(googleCompleteURL(releaseDeployment(), bad)) << bad;
}

TEST(GoogleSignInHandoff, NoticeTextsAndOnlyAnExpiredSessionRestartsSignIn)
{
    // The last field is true for sessionExpired alone; the other errors leave the user to choose.
    const std::pair<GoogleAuthError, GoogleErrorNotice> cases[] = {
        {GoogleAuthError::wrongDomain,
         {"Use your Pellomar Google account",
          "That Google account cannot sign in here. Use your Pellomar Google account, or go back and sign in with an "
          "email code.",
          false}},
        {GoogleAuthError::sessionExpired, {"Your sign-in took too long", "Start sign-in again from Pellomar.", true}},
        {GoogleAuthError::unavailable,
         {"Google sign-in is unavailable", "Try again shortly or sign in with an email code.", false}},
        {GoogleAuthError::refused, {"Google sign-in was cancelled", "Try again or sign in with an email code.", false}},
        {GoogleAuthError::failed, {"Could not sign in with Google", "Try again or sign in with an email code.", false}},
    };
    // Compares whole notices, so a change to any wording or to the flag has to be repeated in the
    // table.
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(googleErrorNotice(error), expected) << expected.title;
}

} // namespace
} // namespace pellomar
