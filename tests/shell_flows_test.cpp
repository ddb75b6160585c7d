// The four dialog flows end to end: a real engine, a stand-in zenity on PATH
// that records every dialog and answers from the test's script, and checks of
// the exact texts, labels and icons and of the engine's state afterwards.
#include "shell/dialog.h"
#include "shell/shell.h"
#include "shell/standins.h"
#include "shell_zenity.h"
#include "sync/config.h"
#include "sync/engine.h"
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;
using namespace std::chrono_literals;
using qm::test::FakeZenity;
using qm::test::TempDir;
using qm::test::writeFile;
using Args = std::vector<std::string>;

namespace {

// The body of both passphrase entries: the first-run entry puts a welcome paragraph before it,
// while the menu entry shows it alone.
const std::string kPassText =
    "Type the same passphrase on every computer that should share folders.\n\nLeave it blank to let any "
    "Quillmere on your local network connect.";

// Each test gets its own home and data directory, an engine started without discovery, and a
// FakeZenity whose queued answers the dialogs take in the order they open. SetUp fills dataDir and
// engine, which this class does not declare.
class Flows : public ::testing::Test {
protected:
    // Members are built in declaration order, so tmp must come before home, which is made from it.
    TempDir tmp;
    std::string home = tmp / "home";
    FakeZenity zenity;

    void SetUp() override {
        // The home folder must exist before HOME names it. XDG_CONFIG_HOME is cleared so that
        // configuration paths follow HOME alone.
        mkdir(home.c_str(), 0755);
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        dataDir = tmp / "data";
        // The data directory does not exist yet. Loading it must still give settings that the
        // engine can start from.
        auto cfg = loadConfig(dataDir);
        ASSERT_TRUE(cfg) << cfg.error().text;
        // The refresh callback does nothing. noDiscovery is set before Start, so the engine sends
        // nothing on the network.
        engine = newEngine(dataDir, *cfg, [] {});
        engine->noDiscovery = true;
        auto s = engine->Start();
        ASSERT_TRUE(s) << s.error().text;
    }
    // If SetUp's assertion returned before newEngine, engine is null, so the guard is needed. The
    // reset leaves nothing for the next test.
    void TearDown() override {
        if (engine) engine->Stop();
        engine.reset();
    }

    // Creates every missing level under home and returns the full path. Calling it again for an
    // existing folder is harmless.
    std::string dir(const std::string& rel) {
        std::string p = home + "/" + rel;
        std::filesystem::create_directories(p);
        return p;
    }
    // Copies the Folder part of each folder the engine holds, so the checks compare plain values
    // rather than live state.
    std::vector<Folder> folders() {
        std::vector<Folder> out;
        for (auto& fs : engine->Folders()) out.push_back(static_cast<const Folder&>(*fs));
        return out;
    }
    // The arguments expected for a directory chooser that opens in the home folder.
    Args chooser(const std::string& title) {
        return {"--file-selection", "--title=" + title, "--directory", "--filename=" + home + "/"};
    }
    // Builds the arguments in the order the flows pass them. --extra-button appears only when a
    // label is given, but --icon-name is always present.
    static Args question(const std::string& text, const std::string& ok, const std::string& extra,
                         const std::string& cancel, const std::string& icon) {
        Args a = {"--question", "--title=Quillmere", "--no-markup", "--text=" + text, "--ok-label=" + ok,
                  "--cancel-label=" + cancel};
        if (!extra.empty()) a.push_back("--extra-button=" + extra);
        a.push_back("--icon-name=" + icon);  // empty: no icon at all
        return a;
    }
    static Args error(const std::string& text) {
        return {"--error", "--title=Quillmere", "--no-markup", "--text=" + text};
    }
    // The passphrase entry always ends with --ok-label=Save and --hide-text. preset is what the
    // field starts with.
    static Args entry(const std::string& text, const std::string& preset) {
        return {"--entry",         "--title=Quillmere passphrase", "--no-markup", "--text=" + text,
                "--entry-text=" + preset, "--ok-label=Save", "--hide-text"};
    }
    // A folder offered from the network with a fixed 16-hex-digit ID and Gen 1. Its Rel decides
    // where defaultJoinPath proposes to put it.
    NetFolder offer(const std::string& label, const std::string& rel = "Pictures/Family") {
        NetFolder nf;
        nf.ID = "00112233aabbccdd";
        nf.Label = label;
        nf.Rel = rel;
        nf.Gen = 1;
        nf.From = "Studio";
        return nf;
    }
};

const std::string kShareTitle = "Choose a folder to share with your other computers";

}  // namespace

// Sharing takes exactly two dialogs: the chooser, then the info. Label and Rel both come from the
// chosen folder's name relative to home, and the new ID is 16 lowercase hex digits.
TEST_F(Flows, ShareAddsTheChosenFolderAndSaysHowToJoinIt) {
    std::string photos = dir("Photos");
    writeFile(photos + "/a.jpg", "x");
    zenity.choose(photos);
    zenity.ok();
    addFolder();

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], chooser(kShareTitle));
    EXPECT_EQ(calls[1], (Args{"--info", "--title=Quillmere", "--no-markup",
                              "--text=\"Photos\" is now shared.\n\nOn each other computer, open Quillmere and "
                              "choose it under \"On the network\"."}));
    auto fs = folders();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].Label, "Photos");
    EXPECT_EQ(fs[0].Path, photos);
    EXPECT_EQ(fs[0].Rel, homeRel(photos));
    EXPECT_EQ(fs[0].Rel, "Photos");
    EXPECT_EQ(fs[0].ID.size(), 16u);
    EXPECT_EQ(fs[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The first share is cancelled. The second answers with a bare newline, which counts as no path,
// so no error dialog follows and calls[1] is the second chooser.
TEST_F(Flows, ShareEndsSilentlyOnCancelOrAnEmptyPath) {
    zenity.cancel();
    addFolder();
    zenity.ok("\n");
    addFolder();
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], chooser(kShareTitle));
    EXPECT_TRUE(folders().empty());
}

// Three refusals, each made of a chooser and an error, give six calls: the data directory's trash,
// home itself, and a folder inside one already shared. The third message is taken from
// pathConflict, so the flow must show it word for word.
TEST_F(Flows, ShareShowsOnlyTheRefusal) {
    // Every call gets its answer in order: the chooser's, then the error's.
    zenity.choose(dataDir + "/trash");
    zenity.ok();
    addFolder();
    zenity.choose(home);
    zenity.ok();
    addFolder();
    std::string photos = dir("Photos");
    ASSERT_TRUE(engine->AddFolder({.ID = "aaaaaaaaaaaaaaaa", .Label = "Photos", .Path = photos}));
    std::string conflict = engine->pathConflict(dir("Photos/2024"));
    ASSERT_FALSE(conflict.empty());
    zenity.choose(photos + "/2024");
    addFolder();

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1], error("That folder holds Quillmere's own data and cannot be synced."));
    EXPECT_EQ(calls[3], error("Your whole home folder cannot be synced. Choose a folder inside it, such as "
                              "Desktop or Documents."));
    EXPECT_EQ(calls[5], error(conflict));
    EXPECT_EQ(folders().size(), 1u);
}

// The byte 0xE9 alone is not valid UTF-8. Besides the error, the test checks that the saved
// settings hold no folder, with the list either absent or empty.
TEST_F(Flows, ShareOfAPathThatIsNotUtf8IsRefusedInASentence) {
    // Saved as text, such a path would come back as another one after a restart.
    std::string latin1 = dir("Caf\xe9");
    zenity.choose(latin1);
    zenity.ok();
    addFolder();
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], error("That folder's path is not valid UTF-8 text, so Quillmere cannot keep it in its "
                              "settings. Rename the folder (or the folder that holds it) and try again."));
    EXPECT_TRUE(folders().empty());
    auto saved = loadConfig(dataDir);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(!saved->Folders || saved->Folders->empty());
}

TEST_F(Flows, ShareOfALargeFolderAsksFirst) {
    // The name holds a colon: the label is the cleaned name.
    std::string big = dir("a:b");
    int fd = open((big + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file to 50 << 30 = 53,687,091,200 bytes without writing them, so the folder
    // looks large while using almost no disk.
    ASSERT_EQ(ftruncate(fd, 50LL << 30), 0);
    close(fd);
    const Args ask = question(
        "This folder is over 50 GB. Syncing it will take a long time and use a lot of space on every "
        "machine.\n\nShare it anyway?",
        "Share it", "", "Cancel", "dialog-warning");

    // The first round ends at the warning, giving two calls. The second accepts it and then the
    // info, giving three more, five in all; calls[4][3] is the info's --text argument.
    zenity.choose(big);
    zenity.cancel();
    addFolder();
    EXPECT_TRUE(folders().empty());

    zenity.choose(big);
    zenity.ok();
    zenity.ok();
    addFolder();
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1], ask);
    EXPECT_EQ(calls[3], ask);
    std::string label = cleanLabel("a:b");
    EXPECT_EQ(label, "a_b");
    EXPECT_EQ(calls[4][3], "--text=\"a_b\" is now shared.\n\nOn each other computer, open Quillmere and choose "
                           "it under \"On the network\".");
    auto fs = folders();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].Label, "a_b");
    EXPECT_EQ(fs[0].Path, big);
}

// Markup and quotes in the label and the sender's name appear verbatim, since the dialog is asked
// with --no-markup. Joining at the proposed place takes a single question.
TEST_F(Flows, JoinAtTheProposedPlace) {
    NetFolder nf = offer("Family <b>&</b> Friends");
    nf.From = "Tom's \"Studio\"";
    std::string proposed = defaultJoinPath(nf.Label, nf.Rel);
    zenity.ok();
    joinFolder(nf);

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], question("Sync \"Family <b>&</b> Friends\" (shared by Tom's \"Studio\") to this "
                                 "computer?\n\nIt will live here:\n" +
                                     proposed,
                                 "Sync it here", "Choose another place\u2026", "Not now", "dialog-question"));
    auto fs = folders();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].ID, nf.ID);
    EXPECT_EQ(fs[0].Label, nf.Label);  // as sent, not cleaned
    EXPECT_EQ(fs[0].Path, proposed);
    EXPECT_EQ(fs[0].Rel, homeRel(proposed));

    // Already synced here: nothing is asked.
    joinFolder(nf);
    EXPECT_EQ(zenity.count(), 1);
}

// Cancel here is the "Not now" button: one dialog and no folder.
TEST_F(Flows, JoinNotNowChangesNothing) {
    zenity.cancel();
    joinFolder(offer("Family"));
    EXPECT_EQ(zenity.count(), 1);
    EXPECT_TRUE(folders().empty());
}

// The chosen folder's last name, FAMILY, differs from the label only in case. No third dialog
// follows, and the folder is used as it is, with Rel relative to home.
TEST_F(Flows, JoinIntoAFolderNamedLikeTheLabelAsksNoMore) {
    std::string target = dir("Backups/FAMILY");
    zenity.extra("Choose another place\u2026");
    zenity.choose(target);
    joinFolder(offer("Family"));

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], chooser("Choose where \"Family\" should go"));
    auto fs = folders();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].Path, target);
    EXPECT_EQ(fs[0].Label, "Family");
    EXPECT_EQ(fs[0].Rel, "Backups/FAMILY");
}

// Each round asks three things: the offer, the chooser and this question. The second round's
// question is therefore calls[5]. The new folder takes the cleaned label, a_b, while the stored
// label stays "a:b".
TEST_F(Flows, JoinAsksWhereInsideAnotherFolder) {
    std::string place = dir("Elsewhere");
    const Args where = question("Put the files inside a new folder called \"a_b\" in:\n" + place +
                                    "\n\nor directly into that folder?",
                                "New folder inside it", "Directly into it", "Cancel", "");
    // Cancel at the question: nothing.
    zenity.extra("Choose another place\u2026");
    zenity.choose(place);
    zenity.cancel();
    joinFolder(offer("a:b"));
    EXPECT_TRUE(folders().empty());

    // A new folder inside it, named by the cleaned label.
    zenity.extra("Choose another place\u2026");
    zenity.choose(place);
    zenity.ok();
    joinFolder(offer("a:b"));

    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2], where);
    EXPECT_EQ(calls[5], where);
    auto fs = folders();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].Path, place + "/a_b");
    EXPECT_EQ(fs[0].Label, "a:b");
}

// The hidden .two counts, so the text says 2 items. Each round runs four dialogs and ends at this
// question. Only the agreeing round adds the folder, and it goes at place itself, with no
// subfolder.
TEST_F(Flows, JoinDirectlyIntoAFolderWithItemsAsksToContinue) {
    std::string place = dir("Elsewhere");
    writeFile(place + "/one", "1");
    writeFile(place + "/.two", "2");
    const Args cont = question(place + "\n\nIt already contains 2 items. They will be shared with the other "
                                       "machines too.\n\nContinue?",
                               "Continue", "", "Cancel", "dialog-warning");
    for (bool agree : {false, true}) {
        zenity.extra("Choose another place\u2026");
        zenity.choose(place);
        zenity.extra("Directly into it");
        if (agree) zenity.ok();
        else zenity.cancel();
        joinFolder(offer("Family"));
        EXPECT_EQ(zenity.calls().back(), cont);
        EXPECT_EQ(folders().size(), agree ? 1u : 0u);
    }
    EXPECT_EQ(folders()[0].Path, place);
}

// The dialogs are the offer, the chooser and the error. The message names /usr even though
// /usr/local was chosen.
TEST_F(Flows, JoinRefusalIsShown) {
    zenity.extra("Choose another place\u2026");
    zenity.choose("/usr/local");
    joinFolder(offer("local"));
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], error("System and application folders cannot be synced (/usr)."));
    EXPECT_TRUE(folders().empty());
}

// The first answer keeps the folder and the second removes it. Both show the same question, and
// the folder's file is untouched afterwards.
TEST_F(Flows, StopAsksThenRemovesAndLeavesTheFiles) {
    std::string photos = dir("Photos");
    writeFile(photos + "/a.jpg", "x");
    ASSERT_TRUE(engine->AddFolder({.ID = "aaaaaaaaaaaaaaaa", .Label = "Photos", .Path = photos}));
    auto fs = engine->Folders().at(0);
    const Args ask = question("Stop syncing \"Photos\" on this computer?\n\nThe files stay where they are (" +
                                  photos +
                                  ") and nothing is deleted anywhere. The folder keeps syncing between the other "
                                  "computers.",
                              "Stop syncing", "", "Keep syncing", "");
    zenity.cancel();
    stopFolder(fs);
    EXPECT_EQ(folders().size(), 1u);
    zenity.ok();
    stopFolder(fs);
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], ask);
    EXPECT_EQ(calls[1], ask);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(test::readFile(photos + "/a.jpg"), "x");
}

TEST_F(Flows, StopThatCannotBeSavedIsShown) {
    std::string photos = dir("Photos");
    ASSERT_TRUE(engine->AddFolder({.ID = "aaaaaaaaaaaaaaaa", .Label = "Photos", .Path = photos}));
    auto fs = engine->Folders().at(0);
    // A directory at the temporary settings path makes saving fail at open. The folder is still
    // dropped in memory, but the settings on disk keep it, as the error's second paragraph
    // explains.
    std::filesystem::create_directory(dataDir + "/config.json.tmp");
    zenity.ok();
    stopFolder(fs);
    std::string why = "Could not save the settings: open " + dataDir + "/config.json.tmp: is a directory";
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], error(why + "\n\n\"Photos\" has stopped syncing for now, but may sync again after "
                                    "Quillmere restarts."));
    EXPECT_TRUE(folders().empty());  // stopped all the same
    auto saved = loadConfig(dataDir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Folders->size(), 1u);
}

// Cancelling the first-run entry still marks setup done and saves that. The passphrase stays
// empty.
TEST_F(Flows, FirstRunCancelKeepsThePassphraseAndMarksSetupDone) {
    ASSERT_FALSE(engine->setupDone());
    zenity.cancel();
    setPassphrase(true);
    EXPECT_EQ(zenity.calls().at(0), entry("Welcome to Quillmere.\n\n" + kPassText, ""));
    EXPECT_TRUE(engine->setupDone());
    EXPECT_EQ(engine->passphrase(), "");
    auto saved = loadConfig(dataDir);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->SetupDone);
}

// A cancelled menu entry shows no welcome and leaves setup not done.
TEST_F(Flows, MenuPassphraseCancelChangesNothing) {
    zenity.cancel();
    setPassphrase(false);
    EXPECT_EQ(zenity.calls().at(0), entry(kPassText, ""));
    EXPECT_FALSE(engine->setupDone());
}

// The cases show trimming and a 200-byte limit that never splits a character. For example, 199 q's
// plus é make 201 bytes; é cannot fit whole, so 199 q's are saved. Each round's preset is built
// from the value saved in the round before.
TEST_F(Flows, PassphraseIsTrimmedCutAndSaved) {
    struct Case {
        std::string typed, saved;
    } cases[] = {
        {"  open sesame\t", "open sesame"},
        {std::string(300, 'p'), std::string(200, 'p')},
        {std::string(199, 'q') + "\u00e9", std::string(199, 'q')},
        {"", ""},
    };
    std::string stored;
    for (const auto& c : cases) {
        zenity.ok(c.typed + "\n");
        setPassphrase(false);
        // The preset stands in for the stored passphrase, masked like the
        // typing; the passphrase itself never reaches zenity's command line.
        EXPECT_EQ(zenity.calls().back(), entry(kPassText, standIns(stored)));
        EXPECT_EQ(engine->passphrase(), c.saved);
        auto saved = loadConfig(dataDir);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->Passphrase, c.saved);
        stored = c.saved;
    }
    EXPECT_TRUE(engine->setupDone());
}

TEST_F(Flows, PassphraseSaveFailureIsShown) {
    // The data directory becomes a file: the settings cannot be written.
    std::filesystem::rename(dataDir, tmp / "moved");
    writeFile(dataDir, "");
    zenity.ok("secret\n");
    setPassphrase(false);
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1][3].starts_with("--text=Could not save the passphrase: ")) << calls[1][3];
}

TEST_F(Flows, DialogThatCannotOpenCountsAsCancel) {
    std::string path = getenv("PATH");
    // With zenity missing from PATH, no dialog opens. Both flows treat that as cancel: first run
    // still marks setup done, and sharing adds nothing. PATH is restored before the checks.
    setenv("PATH", (tmp / "nothing-here").c_str(), 1);
    setPassphrase(true);
    addFolder();
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(engine->setupDone());
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(zenity.count(), 0);
}

TEST_F(Flows, RunOneAtATime) {
    // The first-run entry stays open; a share started meanwhile waits for it.
    zenity.hold(1);
    zenity.cancel();
    zenity.cancel();
    std::atomic<int> done{0};
    std::jthread first([&] {
        setPassphrase(true);
        done++;
    });
    std::jthread second;
    // However the test ends, the held entry is let go before the flows are
    // joined.
    struct Release {
        // Release is declared after both threads, so it is destroyed first and lets the entry go
        // before their destructors join them. Without it, a failed assertion would leave the join
        // blocked.
        FakeZenity& z;
        ~Release() { z.release(1); }
    } release{zenity};
    ASSERT_TRUE(zenity.waitCalls(1));
    second = std::jthread([&] {
        addFolder();
        done++;
    });
    // After 300 ms the share must still be waiting: one call recorded and neither flow finished.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(zenity.count(), 1);
    EXPECT_EQ(done, 0);
    zenity.release(1);
    first.join();
    second.join();
    auto calls = zenity.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "--entry");
    EXPECT_EQ(calls[1], chooser(kShareTitle));
}

// The six answers map in order to OK, Extra, Cancel (exit 1 with text that is not the extra
// label), Cancel, Cancel (exit 5), and Cancel, because the last dialog has no extra button for
// "More" to match.
TEST(Dialogs, ResultsAreToldApart) {
    FakeZenity zenity;
    zenity.ok();
    zenity.extra("More");
    zenity.answer(1, "Other\n");  // printed text that is not the extra label
    zenity.cancel();
    zenity.answer(5);  // zenity's time-out
    zenity.extra("More");  // asked without an extra button
    EXPECT_EQ(ask("T", "x", "OK", "More", "No", Icon::None), Answer::OK);
    EXPECT_EQ(ask("T", "x", "OK", "More", "No", Icon::None), Answer::Extra);
    EXPECT_EQ(ask("T", "x", "OK", "More", "No", Icon::None), Answer::Cancel);
    EXPECT_EQ(ask("T", "x", "OK", "More", "No", Icon::None), Answer::Cancel);
    EXPECT_EQ(ask("T", "x", "OK", "More", "No", Icon::None), Answer::Cancel);
    EXPECT_EQ(ask("T", "x", "OK", "", "No", Icon::None), Answer::Cancel);

    zenity.ok("typed text\n");
    zenity.ok("\n");
    zenity.cancel();
    // The trailing newline is dropped. A lone newline gives an empty string, which stays distinct
    // from the nullopt of a cancel. Without hidden text, --hide-text is left out.
    EXPECT_EQ(askText("T", "x", "", "OK", false), "typed text");
    EXPECT_EQ(askText("T", "x", "", "OK", false), "");
    EXPECT_EQ(askText("T", "x", "", "OK", false), std::nullopt);
    EXPECT_EQ(zenity.calls().back(), (Args{"--entry", "--title=T", "--no-markup", "--text=x", "--entry-text=",
                                           "--ok-label=OK"}));

    // Texts that look like options stay inside their own arguments.
    zenity.ok();
    // A title and text that start with -- each stay inside their own option argument.
    showInfo("--version", "--text=<i>&amp;</i>");
    EXPECT_EQ(zenity.calls().back(), (Args{"--info", "--title=--version", "--no-markup", "--text=--text=<i>&amp;</i>"}));
}

TEST_F(Flows, PassphraseKeptOrEditedThroughItsStandIns) {
    // The user keeps the hidden preset, or adds to it: the stored passphrase
    // comes back in place of its stand-ins.
    ASSERT_TRUE(engine->SetPassphrase("s\u00e9same"));
    zenity.ok(standIns("s\u00e9same") + "\n");
    setPassphrase(false);
    auto calls = zenity.calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& arg : calls.back()) EXPECT_EQ(arg.find("s\u00e9same"), std::string::npos) << arg;
    EXPECT_EQ(engine->passphrase(), "s\u00e9same");
    std::string marks = standIns("s\u00e9same");
    zenity.ok(marks + "!\n");
    setPassphrase(false);
    EXPECT_EQ(engine->passphrase(), "s\u00e9same!");
}

TEST(StandIns, EveryEditOfTheHiddenTextMapsBack) {
    // The secret has four characters: a, b, é (two bytes) and one invalid byte.
    std::string secret = "ab\u00e9\xff";  // an invalid byte counts as one character
    std::string m = standIns(secret);
    // Four characters, four distinct private-use stand-ins.
    ASSERT_EQ(m, "\ue000\ue001\ue002\ue003");
    struct Case {
        std::string typed, restored;
    } cases[] = {
        {m, secret},                                   // kept
        {m + "xy", secret + "xy"},                     // added to
        {"\ue000\ue001", "ab"},                      // end deleted
        {"\ue001\ue003", "b\xff"},                  // parts deleted
        {"new", "new"},                                // replaced
        {"", ""},                                      // cleared
        {"\ue004", "\ue004"},                        // not one of this secret's stand-ins
    };
    for (const auto& c : cases) EXPECT_EQ(restoreStandIns(c.typed, secret), c.restored) << c.typed;
    EXPECT_EQ(standIns(""), "");
    // Long secrets go on into the supplementary private-use plane.
    std::string longSecret(7000, 'k');
    EXPECT_EQ(restoreStandIns(standIns(longSecret), longSecret), longSecret);
}
