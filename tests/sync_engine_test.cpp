// The engine's lifecycle, folder registry and views, with real engines on
// temporary data directories.
#include "sync/discovery.h"
#include "sync/engine.h"
#include "sync/key.h"
#include "tests/support/netns.h"
#include "tests/support/volume.h"
#include "tests/sync_engine_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary data directory and home directory. make() only builds an engine,
// while started() also starts it with the given folders under the settings "here" and "pw". Every
// engine's refresh callback counts into refreshCount.
struct EngineTest : ::testing::Test {
    TempDir data, home;
    // Refresh tasks may outlive the test, so they count into shared storage.
    std::shared_ptr<std::atomic<int>> refreshCount = std::make_shared<std::atomic<int>>(0);
    // This reads the same counter that the callbacks increment. Each callback holds its own
    // shared_ptr copy, so a refresh that lands after the fixture is gone still has storage to
    // count into.
    std::atomic<int>& refreshes = *refreshCount;

    // Discovery is off unless asked for, so the views stay empty and the engine takes no beacons
    // from elsewhere.
    std::shared_ptr<Engine> make(Config c, bool discovery = false) {
        auto e = newEngine(data.path(), std::move(c), [n = refreshCount] { (*n)++; });
        e->noDiscovery = !discovery;
        return e;
    }
    // A failed Start is reported with its error text, but the engine is still returned, and the
    // test goes on to fail on its own checks.
    std::shared_ptr<Engine> started(std::vector<Folder> folders = {}) {
        auto e = make(testConfig(data.path(), "here", "pw", std::move(folders)));
        auto st = e->Start();
        EXPECT_TRUE(st) << st.error().text;
        return e;
    }
};

// Each case runs in a fresh one-host lab, so only the blocker can hold kSessionPort. When the port
// is taken, the engine must pick another nonzero port, and its beacon must advertise whichever
// port it got.
TEST_F(EngineTest, ListensOnTheSessionPortOrAnyFreeOne) {
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "47771 taken" : "47771 free");
        QM_NETLAB(lab, 1);
        lab->run(0, [&] {
            std::unique_ptr<Listener> blocker;
            if (taken) {
                // The blocker holds kSessionPort until the lambda ends, which is after Stop.
                auto l = listenTCP(kSessionPort);
                ASSERT_TRUE(l) << l.error().text;
                blocker = std::move(*l);
            }
            auto e = started();
            if (taken) EXPECT_NE(e->sessionPort(), kSessionPort);
            else EXPECT_EQ(e->sessionPort(), kSessionPort);
            EXPECT_GT(e->sessionPort(), 0);
            EXPECT_EQ(e->buildBeacon().Port, e->sessionPort());
            e->Stop();
        });
    }
}

// Two trash files sit under the folder's trash directory. The one with an mtime 40 days back must
// be pruned after Start, and the one just written must stay. Without discovery both views are
// empty, yet the beacon still lists the engine's own folder.
TEST_F(EngineTest, WithoutDiscoveryViewsAreEmptyAndTrashIsPruned) {
    std::string old = data / "trash/f1/old (2020-01-01 10.00.00).txt";
    std::string fresh = data / "trash/f1/fresh.txt";
    writeFile(old, "x");
    // 40LL makes the whole product 64-bit: 40 × 24 × 3600 × 10^9 = 3,456,000,000,000,000 ns, which
    // would overflow a 32-bit int.
    setMTime(old, nowNanos() - 40LL * 24 * 3600 * 1'000'000'000);
    writeFile(fresh, "y");
    auto e = started({testFolder(home / "A", "A")});
    EXPECT_TRUE(waitFor([&] { return !fs::exists(old); }));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(e->NetworkFolders().empty());
    EXPECT_TRUE(e->PeerNames().empty());
    auto b = e->buildBeacon();
    // The beacon's folder list is dereferenced below, so its presence is asserted first.
    ASSERT_TRUE(b.Folders);
    EXPECT_EQ(b.Folders->size(), 1u);
    EXPECT_EQ((*b.Folders)[0].Label, "A");
    e->Stop();
}

// pathConflict returns an empty string for a free path, or a sentence naming the conflicting
// folder. The cases show that paths are compared after removing a trailing slash, doubled slashes,
// ".." and ".", and with case folded. They also show that names that merely share a prefix ("Do",
// "Documents") do not conflict.
TEST_F(EngineTest, PathConflictSentences) {
    std::string base = home.path();
    auto e = started({testFolder(base + "/Doc", "Doc"), testFolder(base + "/z/Zeta", "beta"),
                      testFolder(base + "/z/Alpha", "Alpha"), testFolder(base + "/\u03c2\u03c2", "Sigma")});
    struct Case {
        std::string path, want;
    } cases[] = {
        {base + "/Doc", "That folder is already synced as \"Doc\"."},
        {base + "/DOC", "That folder is already synced as \"Doc\"."},
        {base + "/Doc/", "That folder is already synced as \"Doc\"."},
        {base + "//z/../Doc/.", "That folder is already synced as \"Doc\"."},
        {base + "/Doc/letters", "That folder is inside \"Doc\", which is already synced."},
        {base + "/doc/Letters/2024", "That folder is inside \"Doc\", which is already synced."},
        {base + "/Documents", ""},
        {base + "/Do", ""},
        // Two synced folders inside: the one first in label order is named.
        {base + "/z", "That folder contains \"Alpha\", which is already synced."},
        {base, "That folder contains \"Alpha\", which is already synced."},
        {base + "/zz", ""},
        // Simple case folding: final sigma, small sigma and capital sigma are one letter.
        {base + "/\u03a3\u03c3", "That folder is already synced as \"Sigma\"."},
    };
    // Streaming the path after a failed comparison shows which case failed.
    for (auto& c : cases) EXPECT_EQ(e->pathConflict(c.path), c.want) << c.path;
    e->Stop();
}

// Each refused AddFolder must fail with an error starting with the expected text. None may
// register a folder or create its directory.
TEST_F(EngineTest, AddFolderRefusals) {
    Folder a = testFolder(home / "A", "A");
    auto e = started({a});
    writeFile(home / "file", "x");
    struct Case {
        Folder f;
        std::string want;
    } cases[] = {
        {Folder{a.ID, "Other", home / "Elsewhere", ""}, "already synced"},
        {testFolder(home / "A/inner", "Inner"), "That folder is inside \"A\", which is already synced."},
        {Folder{"../evil", "Evil", home / "Evil", ""}, "bad folder ID"},
        {Folder{"a/b", "Evil", home / "Evil", ""}, "bad folder ID"},
        {Folder{"", "Evil", home / "Evil", ""}, "bad folder ID"},
        {Folder{std::string("ab\0cd", 5), "Evil", home / "Evil", ""}, "bad folder ID"},
        {Folder{"..", "Evil", home / "Evil", ""}, "bad folder ID"},
        {testFolder(home / "file/sub", "Sub"), "mkdir "},
        // Saved as text, the path would come back as another one.
        {testFolder(home / "Evil\xff", "Bytes"), "That folder's path is not valid UTF-8 text, so Quillmere "
                                                 "cannot keep it in its settings. Rename the folder (or the "
                                                 "folder that holds it) and try again."},
        {testFolder(home / std::string("Evil\0/x", 7), "Nul"), "That folder's path is not valid UTF-8 text"},
    };
    // ASSERT_FALSE stops the test at the first case that was accepted, before r.error() is read.
    for (auto& c : cases) {
        auto r = e->AddFolder(c.f);
        ASSERT_FALSE(r) << c.f.Path;
        EXPECT_TRUE(r.error().text.starts_with(c.want)) << r.error().text;
    }
    // Only A is still registered, and neither "Evil" nor "Evil\xff" was created on disk.
    EXPECT_EQ(e->Folders().size(), 1u);
    EXPECT_FALSE(fs::exists(home / "Evil"));
    EXPECT_FALSE(fs::exists(home / "Evil\xff"));
    e->Stop();
}

// The saved settings hold an ID that climbs out of the data directory, an ID with a NUL byte, and
// a second entry reusing good's ID. Loading them must start only good and log one line per skipped
// entry. The settings file must stay byte for byte as saved.
TEST_F(EngineTest, SettingsEntriesWithUnusableIDsAreNotStarted) {
    Folder good = testFolder(home / "Good", "Good");
    std::vector<Folder> listed = {
        Folder{"../escape", "Up", home / "Up", ""},
        Folder{std::string("ab\0/../escape", 13), "Nul", home / "Nul", ""},
        good,
        Folder{good.ID, "Twin\nforged line", home / "Twin", ""},
    };
    for (const Folder& f : listed) writeOld(f.Path + "/file.txt", "x");
    Config c = testConfig(data.path(), "here", "pw", listed);
    ASSERT_TRUE(c.save());
    // The saved text is kept so that it can be compared after Stop.
    std::string file = readFile(c.path);

    LogCapture log;
    auto e = make(*loadConfig(data.path()));
    ASSERT_TRUE(e->Start());
    ASSERT_TRUE(indexed(*e, good.ID, "file.txt"));
    auto running = e->Folders();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->Path, good.Path);
    EXPECT_TRUE(log.has("[Up] not started: bad folder ID \"../escape\"\n"));
    // The NUL appears as \x00 and the label's newline as \n, so a forged label cannot add a log
    // line of its own.
    EXPECT_TRUE(log.has("[Nul] not started: bad folder ID \"ab\\x00/../escape\"\n"));
    EXPECT_TRUE(
        log.has(fmt::format("[Twin\\nforged line] not started: folder ID \"{}\" is listed twice\n", good.ID)));
    // Nothing was written for them, and the settings are left as they are.
    e->Stop();
    // No index or state file named after the bad IDs appears in the data directory.
    EXPECT_FALSE(fs::exists(data / "escape.json"));
    EXPECT_FALSE(fs::exists(data / "index/ab"));
    EXPECT_EQ(readFile(c.path), file);
}

// Adding a folder creates its directory, saves it to config.json and triggers a refresh. Removing
// it deletes its index and its settings entry but keeps the files. Adding it again indexes those
// files anew.
TEST_F(EngineTest, AddRemoveAndAddAgain) {
    auto e = started();
    Folder f = testFolder(home / "Photos/2024", "2024");
    int before = refreshes;
    ASSERT_TRUE(e->AddFolder(f));
    EXPECT_TRUE(fs::is_directory(f.Path));
    // Masking with perms::all drops the special bits, so only the rwx bits are compared with 0755.
    EXPECT_EQ(fs::status(f.Path).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(e->HasFolder(f.ID));
    EXPECT_NE(readFile(data / "config.json").find(f.ID), std::string::npos);
    // Refreshes run on an engine task, so the counter is sampled before each change and waited on
    // afterwards.
    EXPECT_TRUE(waitFor([&] { return refreshes > before; }));
    EXPECT_EQ(e->Status(f.ID), "Waiting for other computers");

    writeOld(f.Path + "/a.txt", "hello");
    ASSERT_TRUE(indexed(*e, f.ID, "a.txt"));
    std::string index = indexPath(data.path(), f.ID);
    EXPECT_TRUE(waitFor([&] { return fs::exists(index); }));
    e->setStatus(f.ID, "Up to date");
    EXPECT_EQ(e->Status(f.ID), "Up to date");

    before = refreshes;
    e->RemoveFolder(f.ID);
    EXPECT_FALSE(e->HasFolder(f.ID));
    // A folder that is no longer registered reports the default status, not the one set before.
    EXPECT_EQ(e->Status(f.ID), "Waiting for other computers");
    EXPECT_FALSE(fs::exists(index));
    EXPECT_EQ(readFile(data / "config.json").find(f.ID), std::string::npos);
    EXPECT_TRUE(fs::exists(f.Path + "/a.txt"));  // the files stay
    EXPECT_TRUE(waitFor([&] { return refreshes > before; }));

    ASSERT_TRUE(e->AddFolder(f));
    EXPECT_TRUE(e->HasFolder(f.ID));
    EXPECT_EQ(e->Status(f.ID), "Waiting for other computers");
    ASSERT_TRUE(indexed(*e, f.ID, "a.txt"));
    // After re-adding, a.txt is recorded with this device's ID as its origin.
    EXPECT_EQ(folderOf(*e, f.ID)->snapshot().at("a.txt").Origin, e->config().DeviceID);
    e->Stop();
}

// A folder on a volume that stops syncing is forgotten as one: shared again
// at the same place, now a plain folder, it is scanned as one.
TEST_F(EngineTest, ARemovedFolderForgetsItsVolume) {
    // The tmpfs mounted below lives in this test's own mount namespace.
    ownMountNamespace(false);
    auto e = started();
    Folder f = testFolder(home / "Drive", "Drive");
    fs::create_directories(f.Path);
    {
        // While the tmpfs is mounted under the folder, the engine writes a volume mark for it.
        // RemoveFolder must delete that mark, so that the plain folder added again after the block
        // is scanned as an ordinary folder.
        Volume vol(Volume::Tmpfs, f.Path);
        ASSERT_TRUE(vol.ok());
        ASSERT_TRUE(e->AddFolder(f));
        writeOld(f.Path + "/on-the-volume.txt", "v");
        ASSERT_TRUE(indexed(*e, f.ID, "on-the-volume.txt"));
        EXPECT_TRUE(fs::exists(volumeMarkPath(data.path(), f.ID)));
        e->RemoveFolder(f.ID);
        EXPECT_FALSE(fs::exists(volumeMarkPath(data.path(), f.ID)));
    }
    writeOld(f.Path + "/plain.txt", "p");
    ASSERT_TRUE(e->AddFolder(f));
    ASSERT_TRUE(indexed(*e, f.ID, "plain.txt"));
    e->Stop();
}

TEST_F(EngineTest, RemovingAnUnknownFolderStillSavesAndRefreshes) {
    auto e = started();
    // No settings file exists yet: starting alone does not save one.
    ASSERT_FALSE(fs::exists(data / "config.json"));
    // The ID matches no folder, yet the settings are still saved and a refresh follows.
    e->RemoveFolder("0123456789abcdef");
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_TRUE(waitFor([&] { return refreshes > 0; }));
    e->Stop();
}

// The settings file cannot be written: its directory is a regular file.
Config unsavable(const std::string& dataDir) {
    // "blocker" is a regular file, so creating blocker/config.json fails. SetupDone is false and
    // the passphrase is "old", so the passphrase test can see both change.
    writeFile(dataDir + "/blocker", "");
    Config c = testConfig(dataDir, "here", "old");
    c.SetupDone = false;
    c.path = dataDir + "/blocker/config.json";
    return c;
}

TEST_F(EngineTest, FailedSaveInAddFolderLeavesNoTrace) {
    auto e = make(unsavable(data.path()));
    ASSERT_TRUE(e->Start());
    Folder f = testFolder(home / "A", "A");
    // The attempt runs twice, so the second one must also find no trace of the first, either among
    // the running folders or in the in-memory settings.
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(e->AddFolder(f));
        EXPECT_FALSE(e->HasFolder(f.ID));
        // An absent folder list and an empty one both count as holding no folder.
        EXPECT_FALSE(e->config().Folders && !e->config().Folders->empty());
    }
    e->Stop();
}

// SetPassphrase returns the save error, but the new passphrase still applies in memory: the key is
// derived again, setup counts as done, and a refresh follows.
TEST_F(EngineTest, FailedSaveInSetPassphraseStillTakesEffect) {
    auto e = make(unsavable(data.path()));
    ASSERT_TRUE(e->Start());
    EXPECT_FALSE(e->setupDone());
    auto r = e->SetPassphrase("new secret");
    EXPECT_FALSE(r);
    EXPECT_EQ(e->passphrase(), "new secret");
    EXPECT_TRUE(e->setupDone());
    EXPECT_EQ(e->currentKey(), deriveKey("new secret"));
    EXPECT_TRUE(waitFor([&] { return refreshes > 0; }));
    e->Stop();
}

// Removing f fails to save because config.json.tmp is a directory. Even so, f is gone in memory
// and its index is deleted, while config.json on disk still lists it. Removing g then saves
// successfully.
TEST_F(EngineTest, FailedSaveInRemoveFolderIsReturnedAndTheFolderStaysRemoved) {
    Folder f = testFolder(home / "A", "A"), g = testFolder(home / "B", "B");
    fs::create_directories(f.Path);
    fs::create_directories(g.Path);
    auto e = started({f, g});
    // This writes config.json listing both folders, so the test can check that the failed save
    // leaves it unchanged.
    ASSERT_TRUE(testConfig(data.path(), "here", "pw", {f, g}).save());
    writeOld(f.Path + "/a.txt", "a");
    ASSERT_TRUE(indexed(*e, f.ID, "a.txt"));
    ASSERT_TRUE(waitFor([&] { return fs::exists(indexPath(data.path(), f.ID)); }));
    // The index of g cannot be deleted: a directory stands in its place.
    fs::create_directories(indexPath(data.path(), g.ID) + "/x");

    fs::create_directory(data / "config.json.tmp");  // the settings cannot be saved
    LogCapture log;
    auto r = e->RemoveFolder(f.ID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open " + data / "config.json.tmp" + ": is a directory");
    EXPECT_FALSE(e->HasFolder(f.ID));
    EXPECT_FALSE(fs::exists(indexPath(data.path(), f.ID)));
    // In memory only g remains, even though the save failed.
    EXPECT_EQ(e->config().Folders->size(), 1u);
    EXPECT_NE(readFile(data / "config.json").find(f.ID), std::string::npos);  // as it was

    fs::remove(data / "config.json.tmp");
    ASSERT_TRUE(e->RemoveFolder(g.ID));
    // The index that could not be deleted is only logged. RemoveFolder still succeeds, and its
    // save finally drops f from config.json.
    EXPECT_TRUE(log.has("cannot remove " + indexPath(data.path(), g.ID) + ": is a directory"));
    EXPECT_EQ(readFile(data / "config.json").find(f.ID), std::string::npos);
    e->Stop();
}

TEST_F(EngineTest, SetPassphraseSavesTheSettings) {
    auto e = started();
    ASSERT_TRUE(e->SetPassphrase("correct horse"));
    // The passphrase text itself is written to config.json.
    EXPECT_NE(readFile(data / "config.json").find("correct horse"), std::string::npos);
    e->Stop();
}

// Beacons of made-up peers, sent to the engine's discovery socket.
struct Beacons {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~Beacons() { ::close(fd); }
    void send(const std::string& pass, const std::string& id, const std::string& name,
              std::vector<FolderInfo> folders) {
        beacon b;
        b.Magic = kBeaconMagic;
        b.ID = id;
        b.Name = name;
        b.Port = 40000;
        // The tag is the first 16 characters of the MAC over the beacon label and the ID.
        b.Tag = mac(deriveKey(pass), {kBeaconLabel, id}).substr(0, 16);
        b.Folders = std::move(folders);
        std::string text = encodeBeacon(b);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

// Three peers send beacons under "pw" and one under "other", and only the three are taken.
// PeerNames lists them in byte order with duplicates kept. NetworkFolders leaves out the engine's
// own folder, merges a folder offered twice, and orders entries by label ignoring case.
TEST_F(EngineTest, NetworkFoldersAndPeerNames) {
    QM_NETLAB(lab, 1);
    lab->run(0, [&] {
        Folder mine = testFolder(home / "Notes", "Notes");
        auto e = make(testConfig(data.path(), "here", "pw", {mine}), true);
        ASSERT_TRUE(e->Start());
        Beacons out;
        std::string p1 = randomID(), p2 = randomID(), p3 = randomID();
        std::string shared = randomID(), music = randomID(), sameLabel = randomID();
        auto sendAll = [&] {
            out.send("pw", p1, "Zed", {{shared, "Photos", "Pictures/Photos", 5}, {music, "music", "", 7}});
            out.send("pw", p2, "alice", {{shared, "Photos", "", 9}, {sameLabel, "Notes", "", 1}});
            out.send("pw", p3, "Zed", {{mine.ID, "Notes", "", 3}});
            out.send("other", randomID(), "stranger", {{randomID(), "Secret", "", 1}});
        };
        // A datagram can arrive before the engine listens, so all beacons are sent again on every
        // poll until three peers are known.
        ASSERT_TRUE(waitFor([&] {
            sendAll();
            return e->PeerNames().size() == 3;
        }));
        EXPECT_EQ(e->PeerNames(), (std::vector<std::string>{"Zed", "Zed", "alice"}));
        auto nf = e->NetworkFolders();
        ASSERT_EQ(nf.size(), 3u);
        EXPECT_EQ(nf[0].ID, music);
        EXPECT_EQ(nf[0].From, "Zed");
        EXPECT_EQ(nf[1].ID, sameLabel);  // same label as a synced folder, still offered
        // Photos is offered by Zed and by alice, with different paths and generations, yet it
        // appears once.
        EXPECT_EQ(nf[2].ID, shared);     // offered twice, listed once
        EXPECT_EQ(nf[2].Label, "Photos");

        // A new passphrase: beacons under the old key are no longer taken.
        ASSERT_TRUE(e->SetPassphrase("fresh"));
        // "Late" goes out with the old key on every poll beside "Welcome", so by the time Welcome
        // is seen, Late has had as many chances and must still be absent.
        std::string late = randomID(), ok = randomID();
        ASSERT_TRUE(waitFor([&] {
            out.send("pw", late, "Late", {});
            out.send("fresh", ok, "Welcome", {});
            auto names = e->PeerNames();
            return std::find(names.begin(), names.end(), "Welcome") != names.end();
        }));
        auto names = e->PeerNames();
        EXPECT_EQ(std::find(names.begin(), names.end(), "Late"), names.end());
        e->Stop();
    });
}

}  // namespace
}  // namespace qm::test
