// The small helpers every subsystem shares: errors, tasks, UTF-8, JSON, log quoting.
#include "sync/entry.h"
#include "sync/error.h"
#include "sync/json.h"
#include "sync/log.h"
#include "sync/proto.h"
#include "sync/task.h"
#include "sync/utf8.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;

// wrap puts its context and ": " before the cause's text but keeps the cause's kind, so callers
// that branch on Eof still see it. sysError joins the operation and the path, then the errno text
// in lower case.
TEST(Error, WrapKeepsKindAndPutsContextFirst) {
    Error cause{"EOF", ErrKind::Eof};
    Error e = wrap("transfer", cause);
    EXPECT_EQ(e.text, "transfer: EOF");
    EXPECT_EQ(e.kind, ErrKind::Eof);
    EXPECT_EQ(sysError("open", "/x", ENOENT).text, "open /x: no such file or directory");
}

// Only the put that fills an empty slot returns true. The hundred later puts fold into that one
// pending signal, so exactly one tryTake succeeds.
TEST(OneSlot, BurstOfPutsGivesOneTake) {
    OneSlot q;
    EXPECT_TRUE(q.put());
    for (int i = 0; i < 100; i++) EXPECT_FALSE(q.put());
    EXPECT_TRUE(q.tryTake());
    EXPECT_FALSE(q.tryTake());
    // With the slot empty, takeUntil gives up and returns false once its deadline passes.
    EXPECT_FALSE(q.takeUntil(Clock::now() + 20ms));
    // The put comes after a delay, so take must block until that put wakes it. The join afterwards
    // keeps q alive until the thread is done.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        q.put();
    });
    q.take();
    t.join();
}

TEST(Timer, FiresOnceUnlessStopped) {
    std::atomic<int> fired{0};
    // The two callbacks add different amounts, 1 and 100, so the total shows which ran: 1 means
    // only the first, 101 means both.
    auto t = Timer::after(10ms, [&] { fired++; });
    auto stopped = Timer::after(200ms, [&] { fired += 100; });
    // Stopped at once; only a machine that stalled past its time here lets
    // it fire first, and then stop() says so.
    bool prevented = stopped->stop();
    // fired % 100 == 1 holds for both 1 and 101, so this wait passes whether or not the stopped
    // timer slipped through first.
    EXPECT_TRUE(qm::test::waitFor([&] { return fired % 100 == 1; }));
    // A timer that has already fired returns false from stop.
    EXPECT_FALSE(t->stop());
    std::this_thread::sleep_for(250ms);  // past the stopped timer's time
    EXPECT_EQ(fired, prevented ? 1 : 101);
}

TEST(Utf8, DecodesOnlyWellFormedSequences) {
    struct Case {
        std::string in;
        size_t len;       // 0: not valid
        char32_t rune;
    } cases[] = {
        {"A", 1, U'A'},
        {std::string(1, '\0'), 1, 0},
        {"\xc3\xa9", 2, 0xE9},
        {"\xdf\xbf", 2, 0x7FF},
        {"\xe0\xa0\x80", 3, 0x800},
        {"\xe2\x82\xac", 3, 0x20AC},
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x90\x80\x80", 4, 0x10000},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\x80", 0, 0},                  // continuation byte alone
        {"\xc0\x80", 0, 0},              // overlong NUL
        {"\xc1\xbf", 0, 0},              // overlong
        {"\xe0\x9f\xbf", 0, 0},          // overlong
        {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong
        {"\xed\xa0\x80", 0, 0},          // surrogate
        {"\xed\xbf\xbf", 0, 0},          // surrogate
        {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 0},
        {"\xff", 0, 0},
        {"\xc3", 0, 0},                  // cut off
        {"\xe2\x82", 0, 0},              // cut off
        {"\xe2\x28\xa1", 0, 0},          // bad continuation
        {"\xf0\x90\x80\x41", 0, 0},      // bad last continuation
    };
    // r starts at a marker value, so the check below can show that a failed decode leaves r
    // untouched.
    for (const auto& c : cases) {
        char32_t r = 0x7777;
        EXPECT_EQ(decodeRune(c.in, 0, r), c.len) << testing::PrintToString(c.in);
        EXPECT_EQ(r, c.len ? c.rune : 0x7777) << testing::PrintToString(c.in);
        EXPECT_EQ(validUTF8(c.in), c.len != 0) << testing::PrintToString(c.in);
        // Wrapping the case in ASCII on both sides checks that validUTF8 scans the whole text, not
        // only its start.
        EXPECT_EQ(validUTF8("ok " + c.in + " ok"), c.len != 0) << testing::PrintToString(c.in);
        // For each valid case, appendRune must give back exactly the input bytes, so encoder and
        // decoder agree on the shortest form.
        if (c.len) {
            std::string out;
            appendRune(out, c.rune);
            EXPECT_EQ(out, c.in);
        }
    }
    // Decoding starts at the given index and stops at the end of the text.
    char32_t r;
    EXPECT_EQ(decodeRune("ab\xe2\x82\xac", 2, r), 3u);
    EXPECT_EQ(r, 0x20ACu);
    // The view holds only two bytes of a three-byte sequence, so decoding fails even though the
    // buffer behind it holds the third.
    EXPECT_EQ(decodeRune(std::string_view("\xe2\x82\xac", 2), 0, r), 0u);
    EXPECT_TRUE(validUTF8(""));
}

// The cut mark takes three bytes, so with max 8 at most 5 bytes of text remain: "abcdefghi" keeps
// "abcde". With max 3 only the mark fits.
TEST(Utf8, CutTextKeepsWholeCharactersAndMarksTheCut) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"", 8, ""},
        {"abcdefgh", 8, "abcdefgh"},
        {"abcdefghi", 8, "abcde\u2026"},
        // The cut would split the character that starts at byte 4 or 5.
        {"abcd\u00e9fgh", 8, "abcd\u2026"},
        {"abcd\u20acgh", 8, "abcd\u2026"},
        {"ab\U0001F600ghi", 8, "ab\u2026"},
        {"\U0001F600\U0001F600", 7, "\U0001F600\u2026"},
        {"abcdefghi", 3, "\u2026"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // cutText changes the string in place. Each result must fit in max bytes and stay valid
        // UTF-8.
        cutText(s, c.max);
        EXPECT_EQ(s, c.out) << c.in << " " << c.max;
        EXPECT_LE(s.size(), c.max);
        EXPECT_TRUE(validUTF8(s));
    }
}

// Each byte that does not start a valid sequence gets its own replacement sequence, so the
// three-byte surrogate yields three of them.
TEST(Json, QuotedEscapesAndRepairsInvalidUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\x01", "\"\\n\\t\\u0001\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendQuoted(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // Every quoted result must parse again as JSON.
        EXPECT_TRUE(parseJSON(out)) << out;
    }
}

TEST(Json, ReadersRejectWrongTypesAndOverflow) {
    auto j = parseJSON(R"({"s":"x","n":18446744073709551615,"f":1.5,"ok":7,"nul":null})");
    ASSERT_TRUE(j);
    std::string s;
    int64_t n = 3;
    EXPECT_FALSE(readInt64(*j, "s", n));
    // 18446744073709551615 is past the int64 range, so it is refused rather than wrapped.
    EXPECT_FALSE(readInt64(*j, "n", n));
    EXPECT_FALSE(readInt64(*j, "f", n));
    // A null value counts as success but leaves n unchanged at 3.
    EXPECT_TRUE(readInt64(*j, "nul", n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(readInt64(*j, "ok", n));
    EXPECT_EQ(n, 7);
    // A string holding a byte that is not valid UTF-8 makes the whole parse fail.
    EXPECT_FALSE(parseJSON("{\"a\":\"\xff\"}"));
}

TEST(Entry, CompactEncodingLeavesOutEmptyOptionalKeys) {
    Files files;
    files["b"] = Entry{5, -7, false, false, "me"};
    files["a/c"] = Entry{0, 9, true, true, ""};
    std::string out;
    appendFiles(out, files);
    // Keys come out in sorted order. "s" and "m" are always written, even when zero, while false
    // flags and an empty origin are left out.
    EXPECT_EQ(out, R"({"a/c":{"s":0,"m":9,"d":true,"dir":true},"b":{"s":5,"m":-7,"o":"me"}})");
    // Read back as the index of a message.
    auto back = decodeMsg(R"({"t":"index","files":)" + out + "}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Files, files);
    // A size sent as a string, or files sent as an array, fails the decode of the whole message.
    EXPECT_FALSE(decodeMsg(R"({"t":"index","files":{"x":{"s":"1"}}})"));
    EXPECT_FALSE(decodeMsg(R"({"t":"index","files":[1]})"));
}

TEST(Log, QuoteFollowsGoRules) {
    EXPECT_EQ(quote("Mac \"mini\""), "\"Mac \\\"mini\\\"\"");
    EXPECT_EQ(quote("a\nb\x01\x7f"), "\"a\\nb\\x01\\x7f\"");
    EXPECT_EQ(quote("\xff" "caf\xc3\xa9"), "\"\\xffcaf\xc3\xa9\"");
    EXPECT_EQ(quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

#include "sync/lan.h"

TEST(Lan, IsLANTable) {
    struct Case {
        const char* ip;
        bool lan;
    } cases[] = {
        {"127.0.0.1", true},       {"127.255.1.2", true},   {"10.1.2.3", true},
        {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
        {"172.15.255.255", false}, {"192.168.1.20", true},   {"192.169.0.1", false},
        {"169.254.3.4", true},     {"8.8.8.8", false},       {"0.0.0.0", false},
        {"255.255.255.255", false}, {"::1", true},           {"fc00::1", true},
        {"fd12::1", true},         {"fe80::1", true},        {"febf::1", true},
        {"fec0::1", false},        {"2001:db8::1", false},   {"::ffff:192.168.0.1", true},
        {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", true}, {"", false},
        {"not an ip", false},      {"::", false},
    };
    // The result also depends on the prefix: ::ffff: forms are judged by their embedded IPv4
    // address, and text that does not parse is not LAN.
    for (const auto& c : cases) EXPECT_EQ(isLAN(c.ip), c.lan) << c.ip;
}

TEST(Lan, MacIsHmacOverZeroTerminatedParts) {
    Key key{};
    // HMAC-SHA-256 with a zero key over "a\0bc\0", computed independently.
    EXPECT_EQ(mac(key, {"a", "bc"}), "555c1841c1f3fd442cc3fa21df2eee296e941aab9e7ecd3819f6c3218bfc6f71");
    // Ending each part with a zero byte keeps {"a","bc"} and {"ab","c"} apart; plain joining would
    // give "abc" for both.
    EXPECT_NE(mac(key, {"a", "bc"}), mac(key, {"ab", "c"}));
    // Changing a single byte of the key must change the result.
    key[0] = 1;
    EXPECT_NE(mac(key, {"a", "bc"}), mac(Key{}, {"a", "bc"}));
}
