// Settings file, identifiers, labels and paths.
#include "sync/config.h"
#include "sync/fileio.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qm;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::writeFile;

namespace {

// Masks st_mode with 07777 so only the permission, setuid, setgid and sticky bits remain, which
// lets callers compare against literals such as 0600; a failed stat is reported as a test failure,
// and the zeroed struct then yields 0.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Builds the name that a fresh load is expected to pick. The buffer is zeroed and its last byte is
// never written, so it stays terminated even for a long host name. An empty name becomes
// "machine", and one trailing ".local" is cut, so "a.local.local" gives "a.local".
std::string hostNameForConfig() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    std::string h = buf;
    if (h.empty()) h = "machine";
    if (h.ends_with(".local")) h.resize(h.size() - 6);
    return h;
}

// Runs fn in a child process with a host name of its own; returns fn's result.
bool withHostName(const std::string& host, const std::function<bool()>& fn) {
    // Forking keeps the new UTS namespace and host name inside the child, so the test process and
    // later tests keep the real host name.
    pid_t pid = fork();
    if (pid == 0) {
        // fn runs only if both unshare and sethostname succeed, so a run without the privilege to
        // do either fails the case. _exit skips the exit handlers that the child inherited from
        // the test process.
        bool ok = unshare(CLONE_NEWUTS) == 0 && sethostname(host.data(), host.size()) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is not WIFEXITED, so it counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Pins the exact bytes of the output: two-space indent, fixed key order, and escaped quote,
// backslash and newline. An unset Folders is written as null.
TEST(Settings, EncodingIsByteExact) {
    Config c;
    c.DeviceID = "0123456789abcdef";
    c.Name = "desk \"one\"";
    c.Passphrase = "p\\w\n";
    c.SetupDone = true;
    EXPECT_EQ(encodeConfig(c),
              "{\n"
              "  \"device_id\": \"0123456789abcdef\",\n"
              "  \"name\": \"desk \\\"one\\\"\",\n"
              "  \"passphrase\": \"p\\\\w\\n\",\n"
              "  \"setup_done\": true,\n"
              "  \"autostart\": false,\n"
              "  \"folders\": null\n"
              "}");
    // emplace makes Folders set but empty, which must encode as [] rather than null, so "no list"
    // and "empty list" stay distinct.
    c.Folders.emplace();
    EXPECT_TRUE(encodeConfig(c).ends_with("  \"autostart\": false,\n  \"folders\": []\n}"));
    c.Autostart = true;
    // The second folder has an empty rel, which must still be written as "" rather than left out.
    c.Folders = std::vector<Folder>{{"00000000000000aa", "Photos", "/home/u/Pictures/Photos", "Pictures/Photos"},
                                    {"00000000000000bb", "Ext", "/mnt/ext", ""}};
    EXPECT_EQ(encodeConfig(c),
              "{\n"
              "  \"device_id\": \"0123456789abcdef\",\n"
              "  \"name\": \"desk \\\"one\\\"\",\n"
              "  \"passphrase\": \"p\\\\w\\n\",\n"
              "  \"setup_done\": true,\n"
              "  \"autostart\": true,\n"
              "  \"folders\": [\n"
              "    {\n"
              "      \"id\": \"00000000000000aa\",\n"
              "      \"label\": \"Photos\",\n"
              "      \"path\": \"/home/u/Pictures/Photos\",\n"
              "      \"rel\": \"Pictures/Photos\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"00000000000000bb\",\n"
              "      \"label\": \"Ext\",\n"
              "      \"path\": \"/mnt/ext\",\n"
              "      \"rel\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Loading from a directory that does not exist creates the nested directories, generates the
// settings and writes them straight away.
TEST(Settings, MissingFileIsCreatedAtOnce) {
    TempDir t;
    std::string dir = t / "data/deeper";
    auto c = loadConfig(dir);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_TRUE(std::regex_match(c->DeviceID, std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(c->Name, hostNameForConfig());
    EXPECT_EQ(c->path, dir + "/config.json");
    EXPECT_FALSE(c->Folders);
    // What is on disk is byte for byte what encodeConfig gives for the returned settings.
    EXPECT_EQ(readFile(c->path), encodeConfig(*c));
    EXPECT_EQ(fileMode(c->path), 0600);
    // The lambda reads the umask by setting it to 0 and restoring the old value. The directory
    // must be 0755 less that mask, so umask 022 gives 0755 and 077 gives 0700.
    EXPECT_EQ(fileMode(dir), 0755 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    // The .tmp file that saves write through must not remain after a successful save.
    EXPECT_FALSE(exists(c->path + ".tmp"));

    // A complete file is read and never rewritten.
    struct stat before {};
    ::stat(c->path.c_str(), &before);
    auto again = loadConfig(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->DeviceID, c->DeviceID);
    struct stat after {};
    ::stat(c->path.c_str(), &after);
    // The inode is the same before and after, so the second load neither replaced nor recreated
    // the file.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(Settings, ReadingKeepsWhatTheFileSays) {
    TempDir t;
    // Starts with a byte-order mark and carries an unknown top-level key and an unknown folder
    // key; all of them must be accepted.
    std::string text = "\xEF\xBB\xBF{\"device_id\":\"00000000000000ff\",\"name\":\"n\",\"passphrase\":\"s\","
                       "\"setup_done\":true,\"autostart\":true,\"extra\":[1,{}],"
                       "\"folders\":[{\"id\":\"1\",\"label\":\"L\",\"path\":\"/p\",\"rel\":\"r\",\"x\":1}]}";
    writeFile(t / "config.json", text);
    auto c = loadConfig(t.path());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->DeviceID, "00000000000000ff");
    EXPECT_EQ(c->Passphrase, "s");
    EXPECT_TRUE(c->SetupDone);
    EXPECT_TRUE(c->Autostart);
    ASSERT_TRUE(c->Folders);
    ASSERT_EQ(c->Folders->size(), 1u);
    EXPECT_EQ((*c->Folders)[0], (Folder{"1", "L", "/p", "r"}));
    EXPECT_EQ(readFile(t / "config.json"), text);  // the mark alone is no reason to rewrite

    // A later save writes no mark and drops the unknown keys.
    ASSERT_TRUE(c->save());
    EXPECT_EQ(readFile(t / "config.json"), encodeConfig(*c));

    // The last folder removed: an empty array, read back as no folders.
    c->Folders->clear();
    ASSERT_TRUE(c->save());
    EXPECT_NE(readFile(t / "config.json").find("\"folders\": []"), std::string::npos);
    auto back = loadConfig(t.path());
    ASSERT_TRUE(back);
    // Either form of "no folders" is accepted after the read-back.
    EXPECT_TRUE(!back->Folders || back->Folders->empty());
}

// Every case must be copied verbatim to config.json.broken, and fresh settings must be saved in
// its place.
TEST(Settings, UnparsableFileIsSetAside) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"malformed", "{\"device_id\": \"00000000000000ff\","},
        {"setup_done as a string", "{\"device_id\":\"00000000000000ff\",\"setup_done\":\"yes\"}"},
        {"not an object", "[1,2]"},
        {"folders not a list", "{\"device_id\":\"00000000000000ff\",\"folders\":{}}"},
        {"folder of the wrong type", "{\"device_id\":\"00000000000000ff\",\"folders\":[3]}"},
        {"invalid UTF-8 in a string", "{\"device_id\":\"00000000000000ff\",\"name\":\"a\xff\"}"},
        {"number too large", "{\"device_id\":\"00000000000000ff\",\"setup_done\":1e999}"},
        {"deep nesting", std::string(100000, '[')},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
        {"trailing garbage", "{} x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        writeFile(t / "config.json", c.text);
        // An existing .broken file holding "older" checks that the set-aside copy replaces it and
        // does not add to it.
        writeFile(t / "config.json.broken", "older");
        auto cfg = loadConfig(t.path());
        ASSERT_TRUE(cfg) << cfg.error().text;
        // Even where the broken text had a readable device_id, that id must not be carried into
        // the fresh settings.
        EXPECT_NE(cfg->DeviceID, "00000000000000ff");
        EXPECT_FALSE(cfg->SetupDone);
        EXPECT_FALSE(cfg->Folders);
        EXPECT_EQ(readFile(t / "config.json.broken"), c.text);
        EXPECT_EQ(readFile(t / "config.json"), encodeConfig(*cfg));
    }
}

// The literal null counts as no settings at all rather than as a broken file, so nothing is set
// aside.
TEST(Settings, NullIsFreshSettingsWithNothingSetAside) {
    TempDir t;
    writeFile(t / "config.json", "null");
    auto c = loadConfig(t.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->DeviceID.size(), 16u);
    EXPECT_FALSE(exists(t / "config.json.broken"));
    EXPECT_EQ(readFile(t / "config.json"), encodeConfig(*c));
}

TEST(Settings, LongNameIsCutInMemoryOnly) {
    TempDir t;
    std::string name(70, 'n');
    std::string text = "{\"device_id\":\"00000000000000ff\",\"name\":\"" + name + "\"}";
    writeFile(t / "config.json", text);
    auto c = loadConfig(t.path());
    ASSERT_TRUE(c);
    // The 70-character name is cut to 64 in memory, while the file still holds all 70 because the
    // load does not save.
    EXPECT_EQ(c->Name, std::string(64, 'n'));
    EXPECT_EQ(readFile(t / "config.json"), text);
}

TEST(Settings, FileThatCannotBeReadFailsTheLoad) {
    TempDir t;
    // A directory named config.json cannot be read as a file. The load must fail with the file
    // named in its error, and it must neither move nor delete the directory.
    std::filesystem::create_directories(t / "config.json/inside");
    auto c = loadConfig(t.path());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().text.find("config.json"), std::string::npos);
    EXPECT_TRUE(exists(t / "config.json/inside"));
    EXPECT_FALSE(exists(t / "config.json.broken"));
}

// A settings file that is there but cannot be read is never taken for a
// missing one: fresh settings would replace its passphrase and folders. The
// directory lets anyone write, so that a load that went on could save.
TEST(Settings, ASettingsFileThatCannotBeReadIsNeverReplaced) {
    // The passphrase and folder list are the data that fresh settings would overwrite.
    const std::string text = "{\"passphrase\":\"kept\",\"folders\":[]}";
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> make;
        bool asNobody;  // load as a user without the file's permission
    } cases[] = {
        {"no permission",
         [&](const std::string& dir) {
             // With mode 0600, only the file's owner can read it, and the child that switches user
             // cannot.
             writeFile(dir + "/config.json", text);
             ::chmod((dir + "/config.json").c_str(), 0600);
         },
         true},
        {"a link to itself",
         [](const std::string& dir) { std::filesystem::create_symlink("config.json", dir + "/config.json"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ::chmod(t.path().c_str(), 0777);
        c.make(t.path());
        // symlink_status does not follow the link, so a self link can be compared after the load.
        auto before = std::filesystem::symlink_status(t / "config.json").type();
        // Permissions do not stop root: the load runs in a child as another user.
        pid_t pid = fork();
        if (pid == 0) {
            // setgid has to come first, because once the uid is dropped the process may no longer
            // change its group. Exit code 2 marks a failed switch, which counts as failure just as
            // a successful load does.
            if (c.asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            // The child exits 0 only when the load fails, which is the expected outcome.
            _exit(loadConfig(t.path()) ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The entry must keep its type; a symlink replaced by a regular file would fail here.
        EXPECT_EQ(std::filesystem::symlink_status(t / "config.json").type(), before);
        // A self link has no content to read back, so only the permission case checks text and the
        // .broken file.
        if (!c.asNobody) continue;
        EXPECT_EQ(readFile(t / "config.json"), text);
        EXPECT_FALSE(exists(t / "config.json.broken"));
    }
}

TEST(Settings, FailedSaveFailsTheLoad) {
    TempDir t;
    writeFile(t / "file", "x");
    auto c = loadConfig(t / "file/data");
    ASSERT_FALSE(c);
    // The error text has the form "mkdir <path>: not a directory".
    EXPECT_EQ(c.error().text, "mkdir " + (t / "file") + ": not a directory");

    // A settings file that cannot be replaced stays as it was.
    writeFile(t / "d/config.json", "{\"name\":\"kept\"}");
    // The load has to write here, and a directory sitting at the .tmp name makes that write fail.
    // The load must then fail and leave config.json untouched.
    std::filesystem::create_directories(t / "d/config.json.tmp");
    c = loadConfig(t / "d");
    ASSERT_FALSE(c);
    EXPECT_EQ(readFile(t / "d/config.json"), "{\"name\":\"kept\"}");
}

TEST(Settings, ASaveWhoseWriteFailsLeavesTheGoodFile) {
    TempDir t;
    auto c = loadConfig(t.path());
    ASSERT_TRUE(c) << c.error().text;
    const std::string good = readFile(t / "config.json");
    c->Name = std::string(4000, 'n');
    Status saved;
    {
        // The limit is 100 bytes over the current file, but the 4000-byte name makes the new
        // encoding far larger, so the write to the .tmp file is cut short.
        qm::test::FileSizeLimit full(good.size() + 100);  // room for a part of the new file only
        saved = c->save();
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "write " + (t / "config.json.tmp") + ": file too large");
    // The failed write never reached config.json, so the good file is unchanged.
    EXPECT_EQ(readFile(t / "config.json"), good);
}

// Only a lowercase ".local" suffix is removed, and only once; an empty host name falls back to
// "machine".
TEST(Settings, NameFromTheHostName) {
    struct Case {
        std::string host, want;
    } cases[] = {
        {"box.local", "box"},
        {"box.LOCAL", "box.LOCAL"},
        {"a.local.local", "a.local"},
        {"", "machine"},
    };
    for (const auto& c : cases) {
        TempDir t;
        // The load runs inside the child with the substituted host name, and it writes its file
        // into t from there.
        EXPECT_TRUE(withHostName(c.host, [&] {
            auto cfg = loadConfig(t.path());
            return cfg && cfg->Name == c.want;
        })) << c.host;
    }
}

TEST(Identifiers, RandomIDIsSixteenHexDigitsAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string id = randomID();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        seen.insert(id);
    }
    // The set reaches 100 only if none of the generated identifiers repeats.
    EXPECT_EQ(seen.size(), 100u);
}

// Paths are normalised before the home prefix is removed. The prefix must end on a path component
// and match case exactly. HOME itself, paths outside it, relative paths, and the "..hidden" and
// "..." names all give "".
TEST(Paths, HomeRel) {
    // This changes the environment of the whole test process; the test leaves HOME unset when it
    // ends.
    setenv("HOME", "/home/u", 1);
    struct Case {
        std::string path, want;
    } cases[] = {
        {"/home/u", ""},
        {"/home/u/", ""},
        {"/home/u/Documents/Work", "Documents/Work"},
        {"/home/u//Documents/./x/../Work/", "Documents/Work"},
        {"/home/u/..hidden", ""},
        {"/home/u/...", ""},
        {"/home/uu/x", ""},
        {"/home/U/x", ""},
        {"/srv/x", ""},
        {"relative/x", ""},
        {"/home/u/.config", ".config"},
    };
    for (const auto& c : cases) EXPECT_EQ(homeRel(c.path), c.want) << c.path;
    setenv("HOME", "", 1);
    EXPECT_EQ(homeRel("/home/u/x"), "");
    unsetenv("HOME");
    EXPECT_EQ(homeRel("/home/u/x"), "");
}

TEST(Paths, DefaultJoinPath) {
    // The trailing slash on HOME must not produce a doubled slash in the joined path.
    setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(defaultJoinPath("Photos", "Pictures/Photos"), "/home/u/Pictures/Photos");
    EXPECT_EQ(defaultJoinPath("Photos", ""), "/home/u/Photos");
    // A rel that climbs out of HOME or is absolute is ignored, and the cleaned label is used under
    // HOME instead, for example "a/b" becomes "a_b" and "..." becomes "Shared folder".
    EXPECT_EQ(defaultJoinPath("Photos", "../etc"), "/home/u/Photos");
    EXPECT_EQ(defaultJoinPath("a/b", "/abs"), "/home/u/a_b");
    EXPECT_EQ(defaultJoinPath("...", ""), "/home/u/Shared folder");
    unsetenv("HOME");
    // With HOME unset, a rel with a doubled and a trailing slash gives just the label, while the
    // plain "Pictures/Photos" is returned as it is.
    EXPECT_EQ(defaultJoinPath("Photos", "Pictures//Photos/"), "Photos");
    EXPECT_EQ(defaultJoinPath("Photos", "Pictures/Photos"), "Pictures/Photos");
}

// Path and reserved characters become "_", and control characters are dropped. Dots and white
// space are trimmed at both ends, and a label left empty becomes "Shared folder". An invalid byte
// is replaced rather than dropped. The length is capped at 120 bytes, and the cut may split a
// multi-byte character.
TEST(Labels, CleanLabel) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Photos", "Photos"},
        {"a/b:c", "a_b_c"},
        {"\"*<>?\\|", "_______"},
        {" . Work . ", "Work"},
        {"....", "Shared folder"},
        {"", "Shared folder"},
        {"a\tb\nc", "abc"},
        {"\xC2\xA0.x", ".x"},                       // the full-stop trim runs first
        {"\xE3\x80\x80name\xE2\x80\xA8", "name"},  // Unicode white space
        {"bad\xFFname", "bad\xEF\xBF\xBDname"},
        {"\x7F\xC2\x80", "\x7F\xC2\x80"},
        {std::string(130, 'x'), std::string(120, 'x')},
        {std::string(119, 'x') + "\xC3\xA9", std::string(119, 'x') + "\xC3"},  // bytes, not characters
    };
    for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << c.in;
}
