/*
 * Lays out the status window's four parts as nested flex rows and columns, using the UI's metrics
 * (m) for sizes and its palette (p) for colours. header, syncedCard, networkCard and footer each
 * return the Dims of what they built. The two list cards share rowContent, so a synced folder and
 * a network offer have the same glyph, two-line column and trailing widget, and they differ only
 * in their texts, click keys and trailing widget.
 */
#include "window/ui_sections.h"

#include "window/ui_demo.h"
#include "window/ui_texts.h"

namespace qm {

namespace {

// The title and second-line colours of a list row.
struct RowColours {
    Color title, second;
};

// Only the mac flavour changes a selected row's text colours; in both mac palette columns the
// selected colour is the accent itself, so the title switches to selText and the second line to a
// fixed colour with alpha 0xCC. On Windows a selected row keeps the normal text and muted colours.
RowColours rowColours(const UI& ui, bool selected) {
    if (selected && ui.m.mac) return {ui.p.selText, hxA(0xFFFFFF, 0xCC)};
    return {ui.p.text, ui.p.muted};
}

// A list row's content: glyph, a column of two lines at the remaining width,
// and a trailing widget at its natural size, all centred vertically.
Dims rowContent(UI& ui, Ctx& c, bool selected, const std::string& title,
                const std::string& second, const Widget& trailing) {
    // Both 12 dp spacers and the trailing widget are rigid, so the flexed column gets the row's
    // width minus the glyph, the gaps and the trailing widget's natural width.
    RowColours col = rowColours(ui, selected);
    return flex(c, Axis::Horizontal, Cross::Center,
                {rigid([&](Ctx& c) { return ui.folderIcon(c, ui.iconColour(selected)); }),
                 rigid([&](Ctx& c) { return spacer(c, c.dp(12), 0); }),
                 flexed(1,
                        [&](Ctx& c) {
                            // Full width, natural height, so that the row centres it.
                            return constrained(c, {{c.cs.max.w, 0}, c.cs.max}, [&](Ctx& c) {
                                // The vertical flex stacks the title above the second line,
                                // left-aligned by Cross::Start; its height is the sum of the two
                                // labels.
                                return flex(c, Axis::Vertical, Cross::Start,
                                            {rigid([&](Ctx& c) {
                                                 // The title is medium weight at the body size, and
                                                 // the second line is normal weight at the small
                                                 // size.
                                                 return ui.label(c, title, ui.m.body, Weight::Medium,
                                                                 col.title);
                                             }),
                                             rigid([&](Ctx& c) {
                                                 return ui.label(c, second, ui.m.small,
                                                                 Weight::Normal, col.second);
                                             })});
                            });
                        }),
                 rigid([&](Ctx& c) { return spacer(c, c.dp(12), 0); }),
                 rigid([&](Ctx& c) { return tight(c, trailing); })});
}

}  // namespace

// Cross::Baseline puts the flash text on the same baseline as the larger title-sized peers line.
// The peers line is rigid and gets its natural width, and the flash takes whatever width is left.
Dims header(UI& ui, Ctx& c, const std::vector<std::string>& peers) {
    std::string line = peersLine(peers);
    // After ui.flashUntil the flash becomes an empty label, so the row keeps its structure and
    // only the text disappears.
    std::string flash = c.now < ui.flashUntil ? ui.flash : std::string();
    return flex(c, Axis::Horizontal, Cross::Baseline,
                {rigid([&](Ctx& c) {
                     return ui.label(c, line, ui.m.title, Weight::SemiBold, ui.p.text);
                 }),
                 flexed(1, [&](Ctx& c) {
                     // End/Start pushes the flash to the right edge of the leftover width;
                     // vertical placement is left to the baseline alignment.
                     return align(c, Align::End, Align::Start, [&](Ctx& c) {
                         return ui.label(c, flash, ui.m.small, Weight::Normal, ui.p.muted);
                     });
                 })});
}

// The folder list is flexed, so it takes all the card's height left after the 10 dp gap and the
// button row.
Dims syncedCard(UI& ui, Ctx& c, const std::vector<std::shared_ptr<FolderState>>& folders) {
    auto folderList = [&](Ctx& c) {
        // With no folders, ui.empty shows kNoFolders in place of the list, and ui.folderList is
        // not used in that frame.
        if (folders.empty()) return ui.empty(c, kNoFolders);
        int n = int(folders.size());
        // list calls this row function only for the rows in view, with i counting from 0. i + 1 ==
        // n tells ui.row whether it is building the last row.
        return list(c, ui.folderList, n, [&](Ctx& c, int i) {
            const FolderState& f = *folders[i];
            // Selection is matched by folder ID and not by index, so the selected row stays the
            // same when the folders vector is reordered.
            bool selected = f.ID == ui.selFolder;
            return ui.row(c, ui.click(ui.rowClicks, f.ID), selected, i + 1 == n, [&](Ctx& c) {
                return rowContent(ui, c, selected, f.Label, f.Path, [&](Ctx& c) {
                    // The trailing widget is the folder's status, looked up by ID and drawn with
                    // the row's selected state.
                    return ui.status(c, statusFor(ui.app, f.ID), selected);
                });
            });
        });
    };
    // The two rigid buttons stay at the left with an 8 dp gap between them. The flexed cell takes
    // the rest of the width and puts the primary button at its right end.
    auto buttons = [&](Ctx& c) {
        return flex(c, Axis::Horizontal, Cross::Center,
                    {rigid([&](Ctx& c) {
                         return ui.button(c, ui.openBtn, "Open folder", ButtonKind::Normal);
                     }),
                     rigid([&](Ctx& c) { return spacer(c, c.dp(8), 0); }),
                     rigid([&](Ctx& c) {
                         return ui.button(c, ui.stopBtn, "Stop syncing here\u2026", ButtonKind::Normal);
                     }),
                     flexed(1, [&](Ctx& c) {
                         return align(c, Align::End, Align::Mid, [&](Ctx& c) {
                             return ui.button(c, ui.addBtn, "Share a folder\u2026", ButtonKind::Primary);
                         });
                     })});
    };
    return ui.section(c, kSyncedTitle, [&](Ctx& c) {
        return flex(c, Axis::Vertical, Cross::Start,
                    {flexed(1, folderList), rigid([&](Ctx& c) { return spacer(c, 0, c.dp(10)); }),
                     rigid(buttons)});
    });
}

Dims networkCard(UI& ui, Ctx& c, const std::vector<NetFolder>& offers,
                 const std::vector<std::string>& peers) {
    auto offerList = [&](Ctx& c) {
        // networkEmptyText picks between two messages according to whether any peers are online.
        if (offers.empty()) return ui.empty(c, networkEmptyText(offers, peers));
        int n = int(offers.size());
        return list(c, ui.netList, n, [&](Ctx& c, int i) {
            const NetFolder& o = offers[i];
            bool selected = o.ID == ui.selNet;
            // Network rows use the same rowClicks set as synced rows, so the "net:" prefix keeps
            // an offer's key apart from a synced folder with the same ID.
            return ui.row(c, ui.click(ui.rowClicks, "net:" + o.ID), selected, i + 1 == n, [&](Ctx& c) {
                return rowContent(ui, c, selected, o.Label, sharedBy(o), [&](Ctx& c) {
                    // The join button keys its clicks by the plain offer ID in a separate set,
                    // joinClicks, so a press on it is told apart from a press on the row.
                    return ui.button(c, ui.click(ui.joinClicks, o.ID), "Sync here\u2026",
                                     ButtonKind::Normal);
                });
            });
        });
    };
    auto hint = [&](Ctx& c) {
        // Insets are top, right, bottom, left, so {0, 0, 0, 4} indents the hint 4 dp from the
        // left.
        return inset(c, {0, 0, 0, 4}, [&](Ctx& c) {
            return ui.label(c, kNetworkHint, ui.m.small, Weight::Normal, ui.p.faint);
        });
    };
    return ui.section(c, kNetworkTitle, [&](Ctx& c) {
        return flex(c, Axis::Vertical, Cross::Start,
                    {flexed(1, offerList), rigid([&](Ctx& c) { return spacer(c, 0, c.dp(8)); }),
                     rigid(hint)});
    });
}

Dims footer(UI& ui, Ctx& c) {
    // s is moved into the returned widget so that it owns its text; a temporary such as
    // loginLabel's result would otherwise be gone before flex calls the widget.
    auto text = [&](std::string s) {
        return [&ui, s = std::move(s)](Ctx& c) {
            return ui.label(c, s, ui.m.body, Weight::Normal, ui.p.text);
        };
    };
    auto gap = [](float dp) { return [dp](Ctx& c) { return spacer(c, c.dp(dp), 0); }; };
    return flex(
        c, Axis::Horizontal, Cross::Center,
        {rigid(text("Passphrase")), rigid(gap(10)),
         rigid([&](Ctx& c) {
             // Min and max width are both 240 dp, so the field is exactly that wide whatever it
             // asks for, while its height may range from 0 up to the row's limit.
             int w = c.dp(240);
             return constrained(c, {{w, 0}, {w, c.cs.max.h}},
                                [&](Ctx& c) { return ui.field(c, ui.pass, kPassHint); });
         }),
         rigid(gap(8)),
         rigid([&](Ctx& c) { return ui.button(c, ui.saveBtn, "Save", ButtonKind::Normal); }),
         rigid(gap(24)), rigid([&](Ctx& c) { return ui.toggle(c, ui.login); }), rigid(gap(8)),
         rigid(text(loginLabel(ui.m.mac))),
         flexed(1, [&](Ctx& c) {
             // This flexed cell absorbs all spare width, pushing the Recovered files button to the
             // far right.
             return align(c, Align::End, Align::Mid, [&](Ctx& c) {
                 return ui.button(c, ui.trashBtn, "Recovered files", ButtonKind::Normal);
             });
         })});
}

}  // namespace qm
