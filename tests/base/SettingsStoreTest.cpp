#include "base/SettingsStore.h"

#include "base/ApplicationIdentity.h"
#include "base/Log.h"
#include "support/TemporaryFolder.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <iterator>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public testing::Test {
protected:
    void SetUp() override { file_ = folder_ / "app.pellomar.mac" / "settings.ini"; }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const fs::path& path, const std::string& bytes)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<std::string> filesInFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file_.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder_{"settings"};
    fs::path file_;
};

TEST_F(SettingsStoreTest, EveryTypeSurvivesAReopenAndOtherTypesReadAsAbsent)
{
    const Json prompts = Json::parse(R"({"off":true,"ignoredApps":["com.apple.FaceTime","us.zoom.xos"],"lastProjectCode":"ABC_1-x"})");
    const std::string awkward = "line\nbreak \"quoted\" back\\slash \u00E9 = [x] #;";
    {
        SettingsStore store(file_);
        ASSERT_TRUE(store.setBool("showMenuBarIcon", false));
        ASSERT_TRUE(store.setInteger("pageZoomPercent", 150));
        ASSERT_TRUE(store.setDouble("ratio", 150.0));
        ASSERT_TRUE(store.setString("text", awkward));
        ASSERT_TRUE(store.setStringList("list", {"b", "a"}));
        ASSERT_TRUE(store.setDictionary("minutes.callPrompts.owner", prompts));
    }
    const SettingsStore store(file_);

    EXPECT_EQ(store.boolValue("showMenuBarIcon"), false);
    EXPECT_EQ(store.integerValue("pageZoomPercent"), 150);
    EXPECT_EQ(store.doubleValue("ratio"), 150.0);
    EXPECT_EQ(store.stringValue("text"), awkward);
    EXPECT_EQ(store.stringListValue("list"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(store.dictionaryValue("minutes.callPrompts.owner"), prompts);
    // The dictionary keeps its key order and its members' types.
    EXPECT_EQ(json::dump(*store.dictionaryValue("minutes.callPrompts.owner")), json::dump(prompts));

    // Every reader of another type sees nothing, although the key is present.
    const char* keys[] = {"showMenuBarIcon", "pageZoomPercent", "ratio", "text", "list", "minutes.callPrompts.owner"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        const std::string name = key;
        EXPECT_TRUE(store.contains(key));
        EXPECT_EQ(store.boolValue(key).has_value(), name == "showMenuBarIcon");
        EXPECT_EQ(store.integerValue(key).has_value(), name == "pageZoomPercent");
        // A stored integer reads as a double; a stored double never reads as an integer.
        EXPECT_EQ(store.doubleValue(key).has_value(), name == "ratio" || name == "pageZoomPercent");
        EXPECT_EQ(store.stringValue(key).has_value(), name == "text");
        EXPECT_EQ(store.stringListValue(key).has_value(), name == "list");
        EXPECT_EQ(store.dictionaryValue(key).has_value(), name == "minutes.callPrompts.owner");
    }
    EXPECT_FALSE(store.contains("never.set"));
    EXPECT_FALSE(store.value("never.set"));
}

TEST_F(SettingsStoreTest, HandWrittenValuesAreReadByTheirJsonType)
{
    write(file_, "[defaults]\n"
                 "showMenuBarIcon=true\n"
                 "pageZoomPercent=\"150\"\n"
                 "mixed=[\"a\",1]\n"
                 "garbage=not json\n"
                 "escaped=\"line\\nbreak\"\n");
    const SettingsStore store(file_);
    EXPECT_EQ(store.boolValue("showMenuBarIcon"), true);
    EXPECT_FALSE(store.integerValue("pageZoomPercent")); // a string, not a number
    EXPECT_EQ(store.stringValue("pageZoomPercent"), "150");
    EXPECT_FALSE(store.stringListValue("mixed"));
    EXPECT_TRUE(store.contains("garbage"));
    EXPECT_FALSE(store.value("garbage"));
    EXPECT_EQ(store.stringValue("escaped"), "line\nbreak");
}

TEST_F(SettingsStoreTest, KeysWithAnyCharactersStaySeparate)
{
    const std::string owner(64, 'a');
    const std::vector<std::string> keys = {
        "minutes.callPrompts." + owner, "a=b", "a%3Db", "[defaults]", "x\ny", " lead", "trail ", "\u00FC", "%41", "A",
        "#comment", "semi;colon", "back\\slash", "tab\there", std::string("nul\0byte", 8),
    };
    {
        SettingsStore store(file_);
        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_TRUE(store.setInteger(keys[i], static_cast<std::int64_t>(i)));
    }
    const SettingsStore store(file_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(store.integerValue(keys[i]), static_cast<std::int64_t>(i));
    }
    // The file is still one well-formed group that other key-file readers accept.
    GKeyFile* keyFile = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(keyFile, file_.c_str(), G_KEY_FILE_NONE, nullptr));
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(keyFile, &groups));
    EXPECT_EQ(groups, 1u);
    g_key_file_free(keyFile);
    // The owner's key stays readable in the file.
    EXPECT_NE(read(file_).find("minutes.callPrompts." + owner + "="), std::string::npos);
}

TEST_F(SettingsStoreTest, RemoveAndReplaceAreSeenAfterReopen)
{
    {
        SettingsStore store(file_);
        store.setBool("showMenuBarIcon", true);
        store.setString("kept", "x");
        store.setInteger("replaced", 1);
        store.setString("replaced", "now text");
        EXPECT_TRUE(store.remove("showMenuBarIcon"));
        EXPECT_TRUE(store.remove("never.set"));
    }
    const SettingsStore store(file_);
    EXPECT_FALSE(store.contains("showMenuBarIcon"));
    EXPECT_EQ(store.stringValue("kept"), "x");
    EXPECT_FALSE(store.integerValue("replaced"));
    EXPECT_EQ(store.stringValue("replaced"), "now text");
}

TEST_F(SettingsStoreTest, WritesAtomicallyOnlyWhenAValueChanges)
{
    SettingsStore store(file_);
    EXPECT_FALSE(fs::exists(file_)); // nothing is written before the first change

    ASSERT_TRUE(store.setInteger("pageZoomPercent", 110));
    // Held open, so the file system cannot give its inode to one of the later files.
    const std::ifstream firstFile(file_);
    ASSERT_TRUE(firstFile.is_open());
    struct stat first{};
    ASSERT_EQ(stat(file_.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    struct stat folder{};
    ASSERT_EQ(stat(file_.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Each write replaces the file by a rename, so an unchanged value keeps the same inode.
    ASSERT_TRUE(store.setInteger("pageZoomPercent", 110));
    struct stat same{};
    ASSERT_EQ(stat(file_.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, first.st_ino);

    for (int zoom = 120; zoom <= 200; zoom += 10)
        ASSERT_TRUE(store.setInteger("pageZoomPercent", zoom));
    struct stat changed{};
    ASSERT_EQ(stat(file_.c_str(), &changed), 0);
    EXPECT_NE(changed.st_ino, first.st_ino);
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(SettingsStore(file_).integerValue("pageZoomPercent"), 200);
}

TEST_F(SettingsStoreTest, UnreadableFileIsKeptAsideAtTheFirstWrite)
{
    const std::string corrupt = "\xff\xfe this is [[not a key file\n=\n";
    write(file_, corrupt);
    Log::Capture capture;
    SettingsStore store(file_);
    EXPECT_FALSE(store.contains("anything"));
    EXPECT_TRUE(capture.contains("unreadable"));
    EXPECT_FALSE(capture.contains(file_.string())); // the path is private
    EXPECT_EQ(read(file_), corrupt);                // reading alone changes nothing

    ASSERT_TRUE(store.setBool("showMenuBarIcon", false));
    EXPECT_EQ(read(file_.string() + ".corrupt"), corrupt);
    EXPECT_EQ(SettingsStore(file_).boolValue("showMenuBarIcon"), false);

    // Later writes leave the copy alone.
    ASSERT_TRUE(store.setBool("showMenuBarIcon", true));
    EXPECT_EQ(read(file_.string() + ".corrupt"), corrupt);
    EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"settings.ini", "settings.ini.corrupt"}));
}

// Anything but a regular file is never opened as one: start-up does not block on a FIFO or a device. As the
// application's own entry it is set aside at the first write like an unreadable file. Whatever a link leads to
// that is not readable settings (a hand edit the reader refuses, a file too large, a folder of the user's, a FIFO,
// a socket, a device) is the user's: never moved, never written, the values kept for the run with one log line.
TEST_F(SettingsStoreTest, OnlyTheApplicationsOwnEntryIsEverSetAside)
{
    const fs::path dotfiles = folder_ / "dotfiles";
    const fs::path behind = dotfiles / "pellomar.ini";
    const auto makeSocket = [](const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.string().size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    };
    // Every entry under `root` with its type and, for files, its bytes.
    const auto snapshot = [](const fs::path& root) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto type = entry.symlink_status().type();
            std::string line = entry.path().lexically_relative(root).string() + " "
                + std::to_string(static_cast<int>(type));
            if (type == fs::file_type::regular)
                line += " " + read(entry.path());
            entries.push_back(line);
        }
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const std::string tooLarge = "[defaults]\npageZoomPercent=150\n#" + std::string(5 << 20, 'x') + "\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path setAside; // where the entry goes at the first write; empty: nothing is moved or written
    };
    const std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, file_},
        {"a folder", [&] { fs::create_directory(file_); }, file_},
        {"a socket", [&] { makeSocket(file_); }, file_},
        {"a file too large to be settings", [&] { write(file_, tooLarge); }, file_},
        {"a link to a file too large to be settings",
         [&] {
             write(behind, tooLarge);
             fs::create_symlink(behind, file_);
         },
         ""},
        {"a link to a hand edit the key-file reader refuses",
         [&] {
             write(behind, "[defaults]\npageZoomPercent=150\nshowMenuBarIcon false\n");
             fs::create_symlink(behind, file_);
         },
         ""},
        {"a relative link to a link to a refused hand edit",
         [&] {
             write(dotfiles / "current.ini", "pageZoomPercent=150\n");
             fs::create_symlink("current.ini", behind);
             fs::create_symlink("../dotfiles/pellomar.ini", file_);
         },
         ""},
        {"a link to a folder",
         [&] {
             write(behind / "kept.txt", "the user's own file");
             fs::create_symlink(behind, file_);
         },
         ""},
        {"a relative link to a link to a folder",
         [&] {
             fs::create_directory(dotfiles / "config");
             fs::create_symlink("config", behind);
             fs::create_symlink("../dotfiles/pellomar.ini", file_);
         },
         ""},
        {"a link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(behind.c_str(), 0600), 0);
             fs::create_symlink(behind, file_);
         },
         ""},
        {"a link to a socket",
         [&] {
             makeSocket(behind);
             fs::create_symlink(behind, file_);
         },
         ""},
        // Never opened at all: the store looks at what a link leads to before it opens anything.
        {"a link to a device", [&] { fs::create_symlink("/dev/null", file_); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file_.parent_path());
        fs::remove_all(dotfiles);
        fs::create_directories(file_.parent_path());
        fs::create_directories(dotfiles);
        c.make();
        const auto type = fs::symlink_status(file_).type();
        const auto typeBehind = fs::status(file_).type();
        const auto dotfilesBefore = snapshot(dotfiles);
        Log::Capture capture;
        std::optional<SettingsStore> store;
        // On a thread, so that a blocking open fails the test instead of hanging it.
        auto opened = std::async(std::launch::async, [&] { store.emplace(file_); });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ::close(::open(file_.c_str(), O_WRONLY | O_NONBLOCK)); // a writer that comes and goes ends the wait
            opened.wait();
            ADD_FAILURE() << "the open blocked";
            continue;
        }
        EXPECT_FALSE(store->integerValue("pageZoomPercent")) << "defaults, nothing read";
        EXPECT_EQ(fs::symlink_status(file_).type(), type) << "reading alone changes nothing";

        const bool saved = store->setInteger("pageZoomPercent", 120);
        EXPECT_EQ(store->integerValue("pageZoomPercent"), 120) << "held for the run in any case";
        if (type == fs::file_type::symlink) {
            EXPECT_TRUE(fs::is_symlink(file_)) << "the user's link stays";
        }
        if (!c.setAside.empty()) {
            EXPECT_TRUE(capture.contains("unreadable"));
            ASSERT_TRUE(saved);
            EXPECT_EQ(fs::symlink_status(c.setAside.string() + ".corrupt").type(), typeBehind);
            EXPECT_EQ(fs::symlink_status(c.setAside).type(), fs::file_type::regular);
            EXPECT_EQ(SettingsStore(file_).integerValue("pageZoomPercent"), 120);
            continue;
        }
        const fs::path linkTarget = fs::read_symlink(file_);
        EXPECT_FALSE(saved);
        EXPECT_FALSE(store->setBool("showMenuBarIcon", false));
        EXPECT_EQ(store->integerValue("pageZoomPercent"), 120) << "values last for the run";
        EXPECT_EQ(store->boolValue("showMenuBarIcon"), false);
        std::size_t lines = 0;
        for (const auto& record : capture.records())
            lines += record.category == "SettingsStore";
        EXPECT_EQ(lines, 1U) << "one log line for the run, not one per change";
        EXPECT_TRUE(capture.contains("kept for this run only"));
        EXPECT_EQ(snapshot(dotfiles), dotfilesBefore) << "nothing outside the application's folder moved";
        EXPECT_EQ(fs::read_symlink(file_), linkTarget);
        EXPECT_EQ(filesInFolder(), std::vector<std::string>{"settings.ini"}) << "nothing set aside, no leftovers";
        EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
        EXPECT_FALSE(fs::exists("/dev/null.corrupt"));
    }
}

// A dotfiles setup: settings.ini is a link (or a chain of them, relative or absolute) to a file kept elsewhere.
// The file is read through the link, and each write replaces that file in its own folder, leaving the link.
TEST_F(SettingsStoreTest, ALinkToASettingsFileIsReadAndWrittenThrough)
{
    const fs::path dotfiles = folder_ / "dotfiles";
    const fs::path kept = dotfiles / "pellomar" / "settings.ini";
    struct Case {
        const char* name;
        std::function<void()> link;
    };
    const std::vector<Case> cases = {
        {"an absolute link", [&] { fs::create_symlink(kept, file_); }},
        {"a relative link", [&] { fs::create_symlink("../dotfiles/pellomar/settings.ini", file_); }},
        {"a link to a link",
         [&] {
             fs::create_symlink("pellomar/settings.ini", dotfiles / "current.ini");
             fs::create_symlink(dotfiles / "current.ini", file_);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file_.parent_path());
        fs::remove_all(dotfiles);
        write(kept, "[defaults]\npageZoomPercent=150\n");
        fs::create_directories(file_.parent_path());
        c.link();
        const fs::path linkTarget = fs::read_symlink(file_);

        SettingsStore store(file_);
        EXPECT_EQ(store.integerValue("pageZoomPercent"), 150);
        ASSERT_TRUE(store.setBool("showMenuBarIcon", false));
        EXPECT_EQ(fs::read_symlink(file_), linkTarget) << "the link stays as it was";
        EXPECT_EQ(SettingsStore(kept).boolValue("showMenuBarIcon"), false) << "the file behind it has the value";
        EXPECT_EQ(SettingsStore(kept).integerValue("pageZoomPercent"), 150);
        EXPECT_EQ(SettingsStore(file_).boolValue("showMenuBarIcon"), false);
        EXPECT_EQ(filesInFolder(), std::vector<std::string>{"settings.ini"}) << "nothing set aside, no leftovers";
        std::vector<std::string> besideKept;
        for (const auto& entry : fs::directory_iterator(kept.parent_path()))
            besideKept.push_back(entry.path().filename().string());
        EXPECT_EQ(besideKept, std::vector<std::string>{"settings.ini"}) << "replaced in its own folder";
    }

    // A link to a file that does not exist yet: the store starts empty, and the first write makes the file.
    fs::remove_all(dotfiles);
    fs::create_directories(kept.parent_path());
    fs::remove(file_);
    fs::create_symlink(kept, file_);
    {
        SettingsStore store(file_);
        EXPECT_FALSE(store.contains("showMenuBarIcon"));
        ASSERT_TRUE(store.setInteger("pageZoomPercent", 90));
    }
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(SettingsStore(kept).integerValue("pageZoomPercent"), 90);

    // A loop of links: nothing read, nothing moved, the value kept for the run.
    fs::remove(file_);
    fs::create_symlink(file_.filename(), file_);
    Log::Capture capture;
    SettingsStore looped(file_);
    EXPECT_FALSE(looped.setInteger("pageZoomPercent", 80));
    EXPECT_EQ(looped.integerValue("pageZoomPercent"), 80);
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_TRUE(capture.contains("loop of links"));
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheValueForThisRunAndRetries)
{
    // A regular file where the settings folder should be: nothing can be written below it.
    write(folder_ / "blocker", "");
    const fs::path blocked = folder_ / "blocker" / "settings.ini";
    Log::Capture capture;
    SettingsStore store(blocked);
    EXPECT_FALSE(store.setInteger("pageZoomPercent", 120));
    EXPECT_EQ(store.integerValue("pageZoomPercent"), 120);
    EXPECT_TRUE(capture.contains("Cannot create the settings folder"));
    // The same value again is not "unchanged": the file never got it.
    EXPECT_FALSE(store.setInteger("pageZoomPercent", 120));
}

TEST_F(SettingsStoreTest, RefusesValuesItCannotStore)
{
    SettingsStore store(file_);
    EXPECT_FALSE(store.setDouble("ratio", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(store.setDouble("ratio", std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(store.setDictionary("dictionary", Json::array({1, 2})));
    EXPECT_FALSE(store.setBool("", true));
    EXPECT_FALSE(store.contains("ratio"));
    EXPECT_FALSE(store.contains("dictionary"));
    EXPECT_FALSE(fs::exists(file_));
}

TEST(SettingsStore, InMemoryStoreWritesNoFile)
{
    // Run from an empty folder: a write through an empty path would land here, relative to it.
    TemporaryFolder folder;
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    const bool defaultExisted = fs::exists(SettingsStore::defaultFile(applicationID()));

    SettingsStore store{fs::path()};
    EXPECT_TRUE(store.setString("key", "value"));
    EXPECT_TRUE(store.setDictionary("owner", Json::object({{"isEnabled", false}})));
    EXPECT_EQ(store.stringValue("key"), "value");
    EXPECT_TRUE(store.file().empty());

    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_EQ(fs::exists(SettingsStore::defaultFile(applicationID())), defaultExisted);
}

TEST(SettingsStore, TheStandardStoreIsTheOneOfTheIdItIsGiven)
{
    SettingsStore& first = SettingsStore::standard("app.pellomar.mac.SettingsTestOne");
    EXPECT_EQ(&SettingsStore::standard("app.pellomar.mac.SettingsTestOne"), &first);
    EXPECT_EQ(first.file(), fs::path(g_get_user_config_dir()) / "app.pellomar.mac.SettingsTestOne" / "settings.ini");
    SettingsStore& second = SettingsStore::standard("app.pellomar.mac.SettingsTestTwo");
    EXPECT_NE(&second, &first);
    EXPECT_EQ(second.file().parent_path().filename(), "app.pellomar.mac.SettingsTestTwo");
    EXPECT_THROW(SettingsStore::standard(""), std::invalid_argument);
}

} // namespace
} // namespace pellomar
