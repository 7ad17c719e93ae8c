/*
 * Turns the kernel's mount lines and GVfs folder names into SMB share descriptions, and those into
 * the texts and JSON that callers read. parseMountInfo splits the table into lines; cifsShare
 * reads a share from such a line, while gvfsShare reads one from a folder name. Both produce an
 * SmbShareMount, which smbFromName and smbMountInformation then format. Throughout, text is split
 * at its separators before its escapes are undone, so that an escaped separator stays part of its
 * value.
 */
#include "platform/MountTable.h"

#include "base/PercentEncoding.h"
#include "base/Unicode.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace pellomar {

namespace {

// The whole text must be one number that fits the type: "12a" stops early and "" has no digits, so
// both fail.
template <typename Number>
bool parseNumber(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isAsciiAlphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name or IPv4 literal (letters, digits, ".", "-", "_"), or an IPv6 literal in brackets: nothing that
// would read as a user, port or path once the host is written into a mount source.
bool isPlainHost(std::string_view host)
{
    // The length test keeps out "[]", which then also fails the plain-name rule because of its
    // brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // The cast is needed because isxdigit is undefined for negative char values.
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    }
    return !host.empty()
        && std::all_of(host.begin(), host.end(),
                       [](char c) { return isAsciiAlphanumeric(c) || c == '.' || c == '-' || c == '_'; });
}

// A share name as the plain-host rule reads names, with the space and the "$" of hidden shares besides.
bool isPlainShareName(std::string_view share)
{
    return !share.empty() && std::all_of(share.begin(), share.end(), [](char c) {
        return isAsciiAlphanumeric(c) || c == '.' || c == '-' || c == '_' || c == ' ' || c == '$';
    });
}

// Encodes control bytes, the space, everything from 0x7F up and the characters that separate parts
// of a URL. "a@b" becomes "a%40b", and a two-byte UTF-8 letter becomes two escapes. "%" is encoded
// as well, so that decoding gives back the same text.
std::string percentEncoded(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '@' || c == ':' || c == ';' || c == '/' || c == '?'
            || c == '#' || c == '\\') {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// The value of the last "key=value" or bare "key" option; empty when the key is absent or bare.
std::string_view optionValue(const std::vector<std::string>& options, std::string_view key)
{
    // The result points into the option strings, so the vector must outlive it.
    std::string_view value;
    for (std::string_view option : options) {
        // Requiring "=" right after the key keeps a longer option from matching a shorter key:
        // "username=x" is no value for "user".
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=')
            value = option.substr(key.size() + 1);
        else if (option == key)
            value = {};
    }
    return value;
}

} // namespace

std::string unescapeMountField(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2])
            && isOctal(field[i + 3])) {
            // For "\134" this is 1 * 64 + 3 * 8 + 4 = 92, the backslash. "\777" would be 511,
            // which is no byte, so its characters are kept unchanged.
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                text += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

std::vector<MountInfoLine> parseMountInfo(std::string_view text)
{
    std::vector<MountInfoLine> lines;
    for (std::string_view raw : unicode::splitKeepingEmpty(text, '\n')) {
        const std::vector<std::string_view> fields = unicode::splitKeepingEmpty(raw, ' ');
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::size_t separator = 6;
        // The number of optional fields varies, so the lone "-" is searched for from the seventh
        // field on. If there is none, the index runs to the end and the next check skips the line.
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        // The type and source must follow the separator. Passing this check also guarantees that
        // fields 0 to 5 exist, which the code below relies on.
        if (separator + 2 >= fields.size())
            continue;
        MountInfoLine line;
        const std::size_t colon = fields[2].find(':');
        if (!parseNumber(fields[0], line.mountId) || !parseNumber(fields[1], line.parentId)
            || colon == std::string_view::npos || !parseNumber(fields[2].substr(0, colon), line.major)
            || !parseNumber(fields[2].substr(colon + 1), line.minor))
            continue;
        line.root = unescapeMountField(fields[3]);
        line.mountPoint = unescapeMountField(fields[4]);
        line.mountOptions = unescapeMountField(fields[5]);
        line.fsType = unescapeMountField(fields[separator + 1]);
        line.source = unescapeMountField(fields[separator + 2]);
        // Options are split before unescaping: an escaped comma belongs to a value.
        line.superOptions = separator + 3 < fields.size() ? std::string(fields[separator + 3]) : std::string();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<SmbShareMount> cifsShare(const MountInfoLine& line)
{
    if (line.fsType != "cifs" && line.fsType != "smb3")
        return std::nullopt;
    std::string_view source = line.source;
    if (!source.starts_with("//"))
        return std::nullopt;
    source.remove_prefix(2);
    // For "//nas/media/clips" the host is "nas" and the share is "media/clips": just the first
    // slash divides them. An empty host or share is refused.
    const std::size_t slash = source.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == source.size())
        return std::nullopt;

    SmbShareMount share;
    share.host = source.substr(0, slash);
    share.share = source.substr(slash + 1);

    std::vector<std::string> options;
    for (std::string_view option : unicode::splitKeepingEmpty(line.superOptions, ','))
        options.push_back(unescapeMountField(option));

    const std::string_view security = optionValue(options, "sec");
    // The prefix test also covers variants such as "krb5i".
    share.kerberos = security.starts_with("krb5");
    const bool guest = security == "none";
    // An empty user is what marks a guest, so a username option is ignored when the security is
    // "none".
    if (!guest)
        share.user = optionValue(options, "username");
    share.domain = optionValue(options, "domain");
    share.port = optionValue(options, "port");
    return share;
}

std::optional<SmbShareMount> gvfsShare(std::string_view folderName)
{
    constexpr std::string_view prefix = "smb-share:";
    if (!folderName.starts_with(prefix))
        return std::nullopt;
    SmbShareMount share;
    bool hasServer = false;
    bool hasShare = false;
    for (std::string_view item : unicode::splitKeepingEmpty(folderName.substr(prefix.size()), ',')) {
        const std::size_t equals = item.find('=');
        // One item without "=" rejects the whole name, and so does an empty item left by a doubled
        // or trailing comma.
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = item.substr(0, equals);
        const std::optional<std::string> value = percentDecodedBytes(item.substr(equals + 1));
        if (!value)
            return std::nullopt;
        if (key == "server") {
            share.host = *value;
            hasServer = true;
        } else if (key == "share") {
            share.share = *value;
            hasShare = true;
        } else if (key == "user") {
            share.user = *value;
        } else if (key == "domain") {
            share.domain = *value;
        } else if (key == "port") {
            share.port = *value;
        }
    }
    // The checks see the decoded values, so a "%2F" in the share name has already become "/" and
    // is refused here.
    if (!hasServer || !hasShare || !isPlainHost(share.host) || !isPlainShareName(share.share))
        return std::nullopt;
    return share;
}

// The domain is written only together with a user, as in "//STUDIO;editor@nas:4450/media". Host
// and share go in unencoded.
std::string smbFromName(const SmbShareMount& share)
{
    std::string text = "//";
    if (!share.user.empty()) {
        if (!share.domain.empty())
            text += percentEncoded(share.domain) + ";";
        text += percentEncoded(share.user) + "@";
    }
    text += share.host;
    if (!share.port.empty())
        text += ":" + share.port;
    return text + "/" + share.share;
}

// Exactly one of the three flags is true: guest when there is no user, otherwise Kerberos or
// authentication information.
Json smbMountInformation(const SmbShareMount& share, std::string_view mountPoint)
{
    const bool guest = share.user.empty();
    Json info = Json::object();
    info["MountedByGuest"] = guest;
    info["MountedWithAuthenticationInfo"] = !guest && !share.kerberos;
    info["MountedByKerberos"] = !guest && share.kerberos;
    if (!guest)
        info["MountedByUser"] = share.user;
    std::string url = "smb://";
    if (!guest)
        url += percentEncoded(share.user) + "@";
    url += share.host;
    if (!share.port.empty())
        url += ":" + share.port;
    // The share is encoded as one path component, so "media/clips" appears as "media%2Fclips".
    info["MountedURL"] = url + "/" + percentEncoded(share.share);
    info["MountPath"] = std::string(mountPoint);
    return info;
}

} // namespace pellomar
