// The SketchUp Plugins-folder and extension-archive name rules.

#include "studio/ToolsBridgePolicyStudio.h"

#include "base/Unicode.h"
#include "studio/SketchUpInstaller.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace pellomar::ToolsBridgePolicy {

namespace {

// Path components below "/", leaving out empty ones (as a URL's component list does).
std::vector<std::string> pathComponents(std::string_view path)
{
    // "/a//b/" and "/a/b" both give {"a", "b"}; a caller that cares about the exact spelling has
    // to compare it separately.
    std::vector<std::string> components;
    for (std::string_view part : unicode::splitKeepingEmpty(path, '/')) {
        if (!part.empty())
            components.emplace_back(part);
    }
    return components;
}

// canonical() follows every link and needs the path to exist, so a missing folder gives nothing
// instead of an exception.
std::optional<std::string> resolvedPath(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved.string();
}

// The length is tested first: nine prefix characters plus four digits, so "SketchUp 2024" passes
// and "SketchUp 24" does not.
bool isVersionFolderName(std::string_view name)
{
    constexpr std::string_view prefix = "SketchUp ";
    if (name.size() != prefix.size() + 4 || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A list of what is allowed: control characters, slashes, backslashes, colons and every non-ASCII
// byte fall outside it.
bool isArchiveNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == '.' || c == ' ';
}

bool isValidArchiveComponent(std::string_view component)
{
    // A trailing dot or space is refused, while a leading dot is allowed: ".config" passes, "..."
    // does not.
    if (component.empty() || component == "." || component == ".."
        || component.size() > SketchUpInstaller::maxEntryComponentBytes
        || component.ends_with('.') || component.ends_with(' '))
        return false;
    for (char c : component) {
        if (!isArchiveNameCharacter(c))
            return false;
    }
    return true;
}

} // namespace

// Checks the spelling of the path first and touches the disk only when that is right. Both steps
// are needed: the text shows the layout, the resolved paths show that no link redirects it.
bool validateSketchUpPluginsDir(const std::filesystem::path& pluginsDir, const std::filesystem::path& dataHome)
{
    const std::string plugins = pluginsDir.string();
    const std::string home = dataHome.string();
    if (!plugins.starts_with('/') || !home.starts_with('/'))
        return false;

    const std::vector<std::string> homeComponents = pathComponents(home);
    const std::vector<std::string> components = pathComponents(plugins);
    // The count is compared first, which keeps std::equal within both lists and makes the three
    // tail components below exist.
    if (components.size() != homeComponents.size() + 3
        || !std::equal(homeComponents.begin(), homeComponents.end(), components.begin()))
        return false;
    const auto tail = components.end() - 3;
    if (!isVersionFolderName(tail[0]) || tail[1] != "SketchUp" || tail[2] != "Plugins")
        return false;

    // Splitting dropped empty components, so the path is rebuilt and compared with the input. That
    // refuses "//" and a trailing slash, which the component tests cannot see.
    std::string canonical;
    for (const std::string& component : components) {
        if (component == "." || component == "..")
            return false; // also where they come with the home as given
        canonical += "/" + component;
    }
    if (canonical != plugins)
        return false;

    const std::optional<std::string> resolvedPlugins = resolvedPath(pluginsDir);
    const std::optional<std::string> resolvedHome = resolvedPath(dataHome);
    if (!resolvedPlugins || !resolvedHome)
        return false;
    // Only the home may contain links: it is resolved, and the three folders are appended as
    // spelled. A link below the home makes the resolved path differ. A home of "/" becomes an
    // empty prefix so that the result does not start with "//".
    const std::string expected = (*resolvedHome == "/" ? std::string() : *resolvedHome) + "/" + tail[0] + "/"
        + tail[1] + "/" + tail[2];
    return *resolvedPlugins == expected;
}

bool validateRbzArchive(const std::vector<std::string>& entries)
{
    if (entries.empty())
        return false;
    std::set<std::string> seen;
    for (const std::string& entry : entries) {
        std::string_view name = entry;
        // One trailing slash marks a folder entry and is dropped. With "a//" a slash remains, and
        // the empty last component is refused below; a leading slash fails the same way.
        if (name.ends_with('/'))
            name.remove_suffix(1);
        if (name.empty() || name.size() > SketchUpInstaller::maxEntryNameBytes)
            return false;
        for (std::string_view component : unicode::splitKeepingEmpty(name, '/')) {
            if (!isValidArchiveComponent(component))
                return false;
        }
        // Case is folded before the comparison, so "Lib/a.rb" and "lib/A.rb" clash, as do "lib"
        // and "lib/". On a file system that ignores case, one would overwrite the other.
        if (!seen.insert(unicode::asciiLowercased(name)).second)
            return false;
    }
    return true;
}

} // namespace pellomar::ToolsBridgePolicy
