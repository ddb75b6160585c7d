// The window's frame with the shell's actions behind it, against a real
// engine on a temporary data directory: synthetic clicks and keys go through
// the window's own input routing over the input areas of the last frame, as
// the pointer and keyboard would.
#include "shell/shell.h"
#include "sync/config.h"
#include "sync/engine.h"
#include "tests/shell_zenity.h"
#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"
#include "tests/window_support.h"
#include "window/ui.h"
#include "window/ui_frame.h"
#include "window/ui_render.h"

#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EnvVar;

// A stand-in xdg-open, first on PATH, that records every path it is asked to open.
class FakeOpener {
public:
    FakeOpener() {
        test::writeFile(dir / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened") + "'\n");
        fs::permissions(dir / "xdg-open", fs::perms(0755));
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        if (!fs::exists(dir / "opened")) return out;
        std::string all = test::readFile(dir / "opened"), line;
        for (char ch : all) {
            if (ch == '\n') out.push_back(std::exchange(line, ""));
            else line += ch;
        }
        return out;
    }
    // Waits until n paths were opened; false after the hang guard's time.
    bool waitOpened(size_t n) const {
        return test::waitFor([&] { return opened().size() >= n; });
    }

private:
    test::TempDir dir;
    EnvVar path{"PATH", (dir.path() + ":" + std::getenv("PATH"))};
};

class FrameTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    EnvVar config{"XDG_CONFIG_HOME", tmp / "config"};
    EnvVar demo{"QUILLMERE_DEMO", std::nullopt};
    EnvVar flavour{"QUILLMERE_UI", std::nullopt};
    EnvVar theme{"QUILLMERE_THEME", "light"};
    FakeOpener opener;
    test::FakeZenity zenity;
    std::shared_ptr<UI> ui;
    Clock::time_point now = Clock::now();
    Ops last;
    std::optional<Clock::time_point> redrawAt;

    void SetUp() override {
        dataDir = tmp / "data";
        auto cfg = loadConfig(dataDir);
        ASSERT_TRUE(cfg) << cfg.error().text;
        engine = newEngine(dataDir, *cfg, [] {});
        engine->noDiscovery = true;
        ASSERT_TRUE(engine->Start());
        ui = newUI(windowApp());
        ui->frame = frame;
    }
    void TearDown() override {
        // Flows started by the frame run one at a time under the dialog lock:
        // one more, run here and cancelled, begins only once they all ended.
        qm::addFolder();
        engine->Stop();
    }

    // Builds one frame at `now` and hands its input areas to the router.
    void draw() {
        Host host{&ui->input, {}};
        last = buildFrame(*ui, {kRenderWidth, kRenderHeight}, kRenderScale, now, host);
        std::vector<HitArea> areas;
        last.collect(areas, {0, 0}, {0, 0, kRenderWidth, kRenderHeight});
        ui->input.newFrame(std::move(areas));
        redrawAt = host.redrawAt;
    }

    const HitArea* areaOf(const void* target) {
        for (const HitArea& a : ui->input.areas)
            if (a.t.click == target || a.t.editor == target) return &a;
        return nullptr;
    }
    // A press and release in the middle of target's area in the last frame.
    void click(const void* target) {
        const HitArea* a = areaOf(target);
        ASSERT_NE(a, nullptr) << "not in the last frame";
        double x = (a->r.x0 + a->r.x1) / 2.0, y = (a->r.y0 + a->r.y1) / 2.0;
        ui->input.press(x, y, 1, false);
        ui->input.release(x, y);
    }
    // Clicks into the passphrase field, replaces its text and presses Enter when asked.
    void type(const std::string& text, bool enter) {
        click(&ui->pass);
        ui->pass.selectAll();
        ui->pass.insert(text);
        if (enter) {
            ASSERT_TRUE(ui->pass.key(GDK_KEY_Return, 0));
        }
    }

    std::shared_ptr<FolderState> share(const std::string& label) {
        Folder f{randomID(), label, tmp / ("folders/" + label), ""};
        auto added = engine->AddFolder(f);
        EXPECT_TRUE(added) << added.error().text;
        for (auto& fs : engine->Folders())
            if (fs->ID == f.ID) return fs;
        return nullptr;
    }

    // The colours of the last frame, painted.
    std::vector<uint32_t> paint() {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kRenderWidth, kRenderHeight);
        cairo_t* cr = cairo_create(s);
        last.paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        auto* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        std::vector<uint32_t> px(size_t(kRenderWidth) * kRenderHeight);
        for (int y = 0; y < kRenderHeight; y++)
            memcpy(&px[size_t(y) * kRenderWidth], data + size_t(y) * stride, size_t(kRenderWidth) * 4);
        cairo_surface_destroy(s);
        return px;
    }
};

TEST_F(FrameTest, FillsThePassphraseFieldOnceFromTheSettings) {
    ASSERT_TRUE(engine->SetPassphrase("open sesame"));
    draw();
    EXPECT_EQ(ui->pass.text, "open sesame");
    ASSERT_TRUE(engine->SetPassphrase("changed elsewhere"));
    draw();
    EXPECT_EQ(ui->pass.text, "open sesame");
}

TEST_F(FrameTest, SelectionDefaultsToTheFirstFolderAndOutlivesItsFolder) {
    draw();
    EXPECT_EQ(ui->selFolder, "");
    click(&ui->openBtn);
    click(&ui->stopBtn);
    draw();

    auto beta = share("beta");
    auto alpha = share("Alpha");
    draw();
    EXPECT_EQ(ui->selFolder, alpha->ID);  // ordered by label, case ignored

    click(&ui->rowClicks[beta->ID]);
    draw();
    EXPECT_EQ(ui->selFolder, beta->ID);
    click(&ui->rowClicks[beta->ID]);  // a click on the selected row keeps it
    draw();
    EXPECT_EQ(ui->selFolder, beta->ID);

    click(&ui->openBtn);
    draw();
    ASSERT_TRUE(opener.waitOpened(1));
    EXPECT_EQ(opener.opened().back(), beta->Path);

    // The selected folder leaves: nothing is selected, and the buttons do nothing.
    engine->RemoveFolder(beta->ID);
    draw();
    EXPECT_EQ(ui->selFolder, beta->ID);
    click(&ui->openBtn);
    click(&ui->stopBtn);
    draw();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opener.opened().size(), 1u);
    EXPECT_EQ(zenity.count(), 0);

    click(&ui->rowClicks[alpha->ID]);
    draw();
    EXPECT_EQ(ui->selFolder, alpha->ID);
}

TEST_F(FrameTest, StopSyncingAsksAndThenStops) {
    auto only = share("Only");
    draw();
    zenity.ok();
    click(&ui->stopBtn);
    draw();  // the frame goes on while the flow asks
    ASSERT_TRUE(zenity.waitCalls(1));
    EXPECT_TRUE(test::waitFor([&] { return !engine->HasFolder(only->ID); }));
}

TEST_F(FrameTest, AStopThatCannotBeSavedIsShownInItsDialogAlone) {
    auto only = share("Only");
    draw();
    fs::create_directory(dataDir + "/config.json.tmp");
    zenity.ok();
    click(&ui->stopBtn);
    draw();
    ASSERT_TRUE(zenity.waitCalls(2));  // the question, then the error
    EXPECT_EQ(zenity.calls()[1].at(0), "--error");
    // Another flow runs only once the stop flow has ended (the dialog lock):
    // then nothing of it reaches the window.
    qm::addFolder();
    draw();
    draw();
    EXPECT_EQ(ui->flash, "");
    EXPECT_FALSE(engine->HasFolder(only->ID));
}

TEST_F(FrameTest, RecoveredFilesOpensTheTrash) {
    draw();
    click(&ui->trashBtn);
    draw();
    ASSERT_TRUE(opener.waitOpened(1));
    EXPECT_EQ(opener.opened().back(), dataDir + "/trash");
    EXPECT_TRUE(fs::is_directory(dataDir + "/trash"));
}

TEST_F(FrameTest, EnterAndSaveInOneFrameSaveTwice) {
    // The saves are counted where the frame makes them: the engine's refresh
    // requests that follow fold into one another whenever they come close
    // together, so they say nothing about how many saves there were.
    auto saves = std::make_shared<std::vector<std::string>>();
    WindowApp app = windowApp();
    app.setPassphrase = [saves, save = app.setPassphrase](const std::string& typed) {
        saves->push_back(typed);
        return save(typed);
    };
    ui = newUI(app);
    ui->frame = frame;
    draw();
    type("  twice  ", true);
    click(&ui->saveBtn);
    draw();
    EXPECT_EQ(*saves, (std::vector<std::string>{"  twice  ", "  twice  "}));
    EXPECT_EQ(engine->passphrase(), "twice");
    EXPECT_EQ(ui->pass.text, "  twice  ");  // the field keeps what was typed
    EXPECT_EQ(ui->flash, "Passphrase saved.");
}

TEST_F(FrameTest, SavesTrimmedAndCutOnACharacterBoundary) {
    struct Case {
        std::string typed, saved, flash;
    } cases[] = {
        {" \t secret \u2003", "secret", "Passphrase saved."},
        {"\u00a0\u3000", "", "Passphrase cleared. Any Quillmere on this network can connect."},
        {std::string(200, 'a') + "b", std::string(200, 'a'), "Passphrase saved."},
        // 199 bytes and a two-byte character: the cut keeps 199.
        {std::string(199, 'a') + "\u00e9", std::string(199, 'a'), "Passphrase saved."},
    };
    draw();
    for (const Case& c : cases) {
        type(c.typed, true);
        draw();
        EXPECT_EQ(engine->passphrase(), c.saved);
        EXPECT_EQ(ui->pass.text, c.typed);
        EXPECT_EQ(ui->flash, c.flash);
        auto stored = loadConfig(dataDir);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->Passphrase, c.saved);
    }
}

TEST_F(FrameTest, AFailedSaveIsShownAndTheFieldKeepsItsText) {
    draw();
    fs::create_directory(dataDir + "/config.json.tmp");
    type("unsaved", false);
    click(&ui->saveBtn);
    draw();
    EXPECT_TRUE(ui->flash.starts_with("Could not save the passphrase: ")) << ui->flash;
    EXPECT_GT(ui->flash.size(), std::string("Could not save the passphrase: ").size());
    EXPECT_EQ(ui->pass.text, "unsaved");
}

TEST_F(FrameTest, FlashMessageIsGoneFourSecondsLater) {
    draw();
    // The right end of the header, where the flash message shows.
    auto headerRight = [&] {
        auto px = paint();
        int changed = 0;
        uint32_t window = px[size_t(10) * kRenderWidth + 10];
        for (int y = 40; y < 110; y++)
            for (int x = 1200; x < 1760; x++) changed += px[size_t(y) * kRenderWidth + x] != window;
        return changed;
    };
    EXPECT_EQ(headerRight(), 0);
    click(&ui->saveBtn);
    draw();
    EXPECT_GT(headerRight(), 0);
    ASSERT_TRUE(redrawAt);
    EXPECT_EQ(*redrawAt, now + 4s);

    now += 3999ms;
    draw();
    EXPECT_GT(headerRight(), 0);
    now += 1ms;
    draw();
    EXPECT_EQ(headerRight(), 0);
    EXPECT_FALSE(redrawAt);
}

TEST_F(FrameTest, LoginSwitchFollowsTheLoginItem) {
    draw();
    EXPECT_FALSE(ui->login.value);
    click(&ui->login.click);
    draw();
    EXPECT_TRUE(ui->login.value);
    EXPECT_TRUE(autostartEnabled());
    EXPECT_EQ(ui->flash, "");

    // Changed elsewhere (the menu): the next frame shows it.
    ASSERT_TRUE(setAutostart(false));
    draw();
    EXPECT_FALSE(ui->login.value);
    ASSERT_TRUE(setAutostart(true));
    draw();
    EXPECT_TRUE(ui->login.value);
    ASSERT_TRUE(setAutostart(false));
    draw();

    // A failing change is shown and the switch shows the real state again.
    fs::remove_all(tmp / "config/autostart");
    test::writeFile(tmp / "config/autostart", "in the way");
    click(&ui->login.click);
    draw();
    EXPECT_FALSE(ui->login.value);
    EXPECT_TRUE(ui->flash.starts_with("Could not change the login setting: ")) << ui->flash;
}

TEST_F(FrameTest, DemoModeButtons) {
    EnvVar on("QUILLMERE_DEMO", "1");
    auto real = share("Real");
    draw();
    EXPECT_EQ(ui->selFolder, "d1");

    // The demo folders are not the engine's: opening and stopping do nothing.
    click(&ui->openBtn);
    click(&ui->stopBtn);
    draw();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_EQ(zenity.count(), 0);

    // "Sync here…" starts the join flow with the demo offer as shown.
    click(&ui->rowClicks["net:n2"]);
    draw();
    EXPECT_EQ(ui->selNet, "n2");
    click(&ui->joinClicks["n2"]);
    draw();
    ASSERT_TRUE(zenity.waitCalls(1));
    std::string question;
    auto first = zenity.calls();
    for (const std::string& a : first[0])
        if (a.starts_with("--text=")) question = a;
    EXPECT_NE(question.find("\"Tax 2026\" (shared by Laptop)"), std::string::npos) << question;

    // "Share a folder…" works as always: it asks for a folder.
    click(&ui->addBtn);
    draw();
    ASSERT_TRUE(zenity.waitCalls(2));
    auto calls = zenity.calls();
    EXPECT_EQ(calls[1][0], "--file-selection");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(engine->HasFolder(real->ID));
}

}  // namespace
}  // namespace qm
