/*
 * Runs one frame of the status window. It loads the stored passphrase into the field on the first
 * frame, carries out what the buttons, field and switch ask for, then reads the engine's folders,
 * offers and peers, or the demo lists in their place. Row and join clicks are applied, and the
 * header, the two cards and the footer are laid out over the window's background. The selection
 * and every widget state live in UI, because nothing else survives from one frame to the next.
 */
#include "window/ui_frame.h"

#include "window/ui_demo.h"
#include "window/ui_sections.h"
#include "window/ui_texts.h"
#include "window/window.h"

namespace qm {

namespace {

// The first folder of the engine's own list whose ID is id.
std::shared_ptr<FolderState> folderByID(const WindowApp& app, const std::string& id) {
    // Returns null when no listed folder has the ID, as with an empty selection or a folder that
    // has gone, and the Open and Stop buttons then do nothing.
    for (auto& f : app.folders())
        if (f->ID == id) return f;
    return nullptr;
}

// The actions of the buttons, the field and the switch.
void act(UI& ui, Ctx& c) {
    EditorEvent e;
    // Every queued event is drained so that none carries into the next frame; only Submit saves,
    // and Change events are dropped here.
    while (ui.pass.nextEvent(e))
        if (e == EditorEvent::Submit) savePassphrase(ui, c.now);
    if (ui.saveBtn.clicked()) savePassphrase(ui, c.now);
    const WindowApp& app = ui.app;
    if (ui.addBtn.clicked()) app.share();
    if (ui.openBtn.clicked())
        if (auto f = folderByID(app, ui.selFolder)) app.open(f->Path);
    if (ui.stopBtn.clicked())
        if (auto f = folderByID(app, ui.selFolder)) app.stop(f);
    if (ui.trashBtn.clicked()) app.openTrash();

    // The switch follows the login item at every frame, unless the user just
    // flipped it and the change went through.
    if (ui.login.update()) {
        // A failed change is reported, and the switch snaps back to the login item's actual state.
        if (auto set = app.setLoginItem(ui.login.value); !set) {
            ui.say(kLoginFailed + set.error().text, c.now);
            ui.login.value = app.loginItem();
        }
    } else {
        // The switch is reloaded on every other frame, so a change to the login item made outside
        // the window shows up here.
        ui.login.value = app.loginItem();
    }
}

}  // namespace

void savePassphrase(UI& ui, Clock::time_point now) {
    // On success an empty stored value is reported as a cleared passphrase, and anything else as
    // saved.
    if (auto stored = ui.app.setPassphrase(ui.pass.text); !stored)
        ui.say(kPassFailed + stored.error().text, now);
    else
        ui.say(stored->empty() ? kPassCleared : kPassSaved, now);
}

void frame(UI& ui, Ctx& c) {
    // Loaded only once, so that later frames do not overwrite what the user has typed.
    if (!ui.passLoaded) {
        ui.pass.setText(ui.app.passphrase());
        ui.passLoaded = true;
    }
    act(ui, c);

    auto folders = ui.app.folders();
    auto offers = ui.app.offers();
    auto peers = ui.app.peers();
    // The demo lists replace the engine's only after act has run, so the Open and Stop buttons
    // still look folders up in the engine's own list.
    if (demoMode()) {
        DemoData d = demoData();
        folders = std::move(d.folders);
        offers = std::move(d.offers);
        peers = std::move(d.peers);
    }

    for (const auto& f : folders)
        if (ui.click(ui.rowClicks, f->ID).clicked()) ui.selFolder = f->ID;
    for (const NetFolder& o : offers) {
        // Offer rows share rowClicks with folder rows, and the "net:" prefix keeps an offer from
        // reusing the Click of a folder that has the same ID.
        if (ui.click(ui.rowClicks, "net:" + o.ID).clicked()) ui.selNet = o.ID;
        if (ui.click(ui.joinClicks, o.ID).clicked()) ui.app.join(o);
    }
    // With nothing selected yet, the first folder becomes the selection; an empty list leaves it
    // empty.
    if (ui.selFolder.empty() && !folders.empty()) ui.selFolder = folders.front()->ID;

    fillRect(c, {0, 0, c.cs.max.w, c.cs.max.h}, ui.p.window);
    float pad = ui.m.pad;
    auto gap = [&](Ctx& c) { return spacer(c, 0, c.dp(ui.m.gap)); };
    inset(c, {pad, pad, pad, pad}, [&](Ctx& c) {
        return flex(c, Axis::Vertical, Cross::Start,
                    {rigid([&](Ctx& c) { return header(ui, c, peers); }), rigid(gap),
                     flexed(1.15f, [&](Ctx& c) { return syncedCard(ui, c, folders); }), rigid(gap),
                     flexed(0.85f, [&](Ctx& c) { return networkCard(ui, c, offers, peers); }),
                     rigid(gap), rigid([&](Ctx& c) { return footer(ui, c); })});
    });

    // Asks for a redraw at the moment the flash expires, so the message disappears even when no
    // input arrives; this needs a host.
    if (c.now < ui.flashUntil && c.host) c.host->redrawAtTime(ui.flashUntil);
}

}  // namespace qm
