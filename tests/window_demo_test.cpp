// Demo mode, the demo records, statusFor and the section texts that depend
// only on the lists the frame reads.
#include "window/ui_demo.h"
#include "window/ui_texts.h"
#include "tests/window_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm {
namespace {

// An unset variable and an empty one both leave demo mode off; any other text turns it on, even
// "0", "no" or a single space, so the value is never read as yes or no.
TEST(DemoMode, AnyNonEmptyValueTurnsItOn) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"1", true}, {" ", true}, {"no", true}};
    for (const Case& c : cases) {
        // A null case value becomes nullopt, which the failure message reports as "(unset)".
        test::EnvVar env("QUILLMERE_DEMO", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(demoMode(), c.on) << (c.value ? c.value : "(unset)");
    }
}

// Folder paths are built from kDemoHome rather than written out, so the test holds for whatever
// home it names, as long as that starts with "/home/".
TEST(DemoData, HoldsTheFixedRecordsInOrder) {
    DemoData d = demoData();
    ASSERT_EQ(d.folders.size(), 3u);
    const std::string home = kDemoHome;
    EXPECT_TRUE(home.starts_with("/home/"));
    struct Want {
        const char *id, *label;
        std::string path;
    } want[] = {{"d1", "Family Photos", home + "/Pictures/Family Photos"},
                {"d2", "Household", home + "/Documents/Household"},
                {"d3", "Desktop", home + "/Desktop"}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(d.folders[i]->ID, want[i].id);
        EXPECT_EQ(d.folders[i]->Label, want[i].label);
        EXPECT_EQ(d.folders[i]->Path, want[i].path);
        EXPECT_EQ(d.folders[i]->Rel, "");
    }
    ASSERT_EQ(d.offers.size(), 2u);
    EXPECT_EQ(d.offers[0].ID, "n1");
    EXPECT_EQ(d.offers[0].Label, "Recipes");
    EXPECT_EQ(d.offers[0].From, "Kitchen");
    EXPECT_EQ(d.offers[1].ID, "n2");
    EXPECT_EQ(d.offers[1].Label, "Tax 2026");
    EXPECT_EQ(d.offers[1].From, "Laptop");
    for (const NetFolder& o : d.offers) {
        EXPECT_EQ(o.Rel, "");
        EXPECT_EQ(o.Gen, 0);
    }
    // Peers are the offers' From names, in the same order.
    EXPECT_EQ(d.peers, (std::vector<std::string>{"Kitchen", "Laptop"}));

    // Fresh lists at every call: changing one leaves the next untouched.
    d.peers.clear();
    d.offers[0].Label = "changed";
    DemoData again = demoData();
    EXPECT_EQ(again.peers.size(), 2u);
    EXPECT_EQ(again.offers[0].Label, "Recipes");
    // Folders are reached through pointers, so this checks that each call makes new folder objects
    // instead of handing back the earlier ones.
    EXPECT_NE(again.folders[0], d.folders[0]);
}

// With demo mode off, statusFor passes the id to the app's status callback; with it on, only the
// exact id "d3" gets the syncing text.
TEST(DemoStatus, DesktopSyncsAndEverythingElseIsUpToDate) {
    WindowApp app;
    app.status = [](const std::string& id) { return "engine's text for " + id; };
    {
        test::EnvVar env("QUILLMERE_DEMO", std::nullopt);
        EXPECT_EQ(statusFor(app, "d3"), "engine's text for d3");
    }
    test::EnvVar env("QUILLMERE_DEMO", "1");
    EXPECT_EQ(statusFor(app, "d3"), "Syncing with Laptop (12 of 40)");
    // A different case, a trailing space, an empty id or an unknown id all get "Up to date".
    for (const char* id : {"d1", "d2", "", "D3", "d3 ", "0123456789abcdef"})
        EXPECT_EQ(statusFor(app, id), "Up to date") << id;
}

TEST(PeersLine, JoinsNamesWithCommasAndAFinalAnd) {
    using V = std::vector<std::string>;
    struct Case {
        V names;
        const char* line;
    } cases[] = {
        {{}, "No other computers found yet"},
        {{"Kitchen"}, "Online with Kitchen"},
        {{"Kitchen", "Laptop"}, "Online with Kitchen and Laptop"},
        {{"A", "B", "C"}, "Online with A, B and C"},
        {{"Laptop", "Laptop"}, "Online with Laptop and Laptop"},
        {{"", "B"}, "Online with  and B"},
    };
    // Names are joined as given: duplicates and empty names stay, and no comma comes before the
    // final "and".
    for (const Case& c : cases) EXPECT_EQ(peersLine(c.names), c.line);
}

// Any offer makes the text empty whatever the peers; with no offers, whether any peer is named
// picks between the two messages.
TEST(NetworkEmptyText, DependsOnOffersThenPeers) {
    NetFolder offer;
    offer.ID = "n1";
    offer.From = "Kitchen";
    EXPECT_EQ(networkEmptyText({}, {}),
              "Folders shared by your other computers will appear here while they are on.");
    EXPECT_EQ(networkEmptyText({}, {"Kitchen"}),
              "Your other computers are online but are not sharing any folders you don't "
              "already have.");
    // Offers are listed even when no peer is named.
    EXPECT_EQ(networkEmptyText({offer}, {}), "");
    EXPECT_EQ(networkEmptyText({offer}, {"Kitchen"}), "");
    EXPECT_EQ(sharedBy(offer), "Shared by Kitchen");
}

TEST(FlavourTexts, FollowTheFlavour) {
    // The flag only picks between the two wordings of the same switch.
    EXPECT_EQ(loginLabel(true), "Open at login");
    EXPECT_EQ(loginLabel(false), "Start when I sign in");
}

}  // namespace
}  // namespace qm
