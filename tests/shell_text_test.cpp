// The passphrase cut shared by the dialog and the window, and the case rules
// of folder names.
#include "shell/shell.h"
#include "sync/utf8.h"

#include <gtest/gtest.h>

using namespace qm;

TEST(TrimPassphrase, TrimsUnicodeSpaceAndCutsAt200Bytes) {
    struct Case {
        std::string typed, want;
    } cases[] = {
        {"  secret\t", "secret"},
        {"\n\u00a0\u3000in side\u2028\u0085", "in side"},
        {"", ""},
        {" \t ", ""},
        {std::string(300, 'a'), std::string(200, 'a')},
        {std::string(200, 'b'), std::string(200, 'b')},
        // A two-byte character across the 200th byte is left out whole.
        {std::string(199, 'c') + "\u00e9" + "tail", std::string(199, 'c')},
        // A four-byte character ending exactly at byte 200 stays.
        {std::string(196, 'd') + "\U0001F600" + "x", std::string(196, 'd') + "\U0001F600"},
        // ... and one that starts at byte 198 goes.
        {std::string(198, 'e') + "\U0001F600", std::string(198, 'e')},
        // Trimming comes first: leading spaces do not count against the limit.
        {"   " + std::string(200, 'f') + "  ", std::string(200, 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(trimPassphrase(c.typed), c.want);
    }
}

TEST(TrimPassphrase, CutNeverEndsInsideACharacter) {
    // Every alignment of three-byte characters against the limit.
    for (int pad = 0; pad < 3; pad++) {
        std::string s(static_cast<size_t>(pad), 'x');
        for (int i = 0; i < 100; i++) s += "\u20ac";
        std::string got = trimPassphrase(s);
        EXPECT_LE(got.size(), kMaxPassphrase);
        EXPECT_GT(got.size(), kMaxPassphrase - 3);
        EXPECT_EQ((got.size() - static_cast<size_t>(pad)) % 3, 0u) << pad;
    }
}

TEST(Text, LowerAndFold) {
    EXPECT_EQ(lowerText("/Applications/ÄBC"), "/applications/äbc");
    EXPECT_TRUE(equalFold("Photos", "pHOTOS"));
    EXPECT_TRUE(equalFold("Straße", "STRAßE"));
    EXPECT_TRUE(equalFold("\u212a", "k"));  // Kelvin sign
    EXPECT_FALSE(equalFold("Photos", "Photo"));
    EXPECT_FALSE(equalFold("a\xff", "a\xfe"));
}
