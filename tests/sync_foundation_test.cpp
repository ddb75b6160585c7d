// The small helpers every subsystem shares: errors, tasks, JSON, log quoting.
#include "sync/entry.h"
#include "sync/error.h"
#include "sync/json.h"
#include "sync/log.h"
#include "sync/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsKindAndPutsContextFirst) {
    Error cause{"EOF", ErrKind::Eof};
    Error e = wrap("transfer", cause);
    EXPECT_EQ(e.text, "transfer: EOF");
    EXPECT_EQ(e.kind, ErrKind::Eof);
    EXPECT_EQ(sysError("open", "/x", ENOENT).text, "open /x: no such file or directory");
}

TEST(OneSlot, BurstOfPutsGivesOneTake) {
    OneSlot q;
    EXPECT_TRUE(q.put());
    for (int i = 0; i < 100; i++) EXPECT_FALSE(q.put());
    EXPECT_TRUE(q.tryTake());
    EXPECT_FALSE(q.tryTake());
    EXPECT_FALSE(q.takeUntil(Clock::now() + 20ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        q.put();
    });
    q.take();
    t.join();
}

TEST(Timer, FiresOnceUnlessStopped) {
    std::atomic<int> fired{0};
    auto t = Timer::after(10ms, [&] { fired++; });
    auto stopped = Timer::after(200ms, [&] { fired += 100; });
    EXPECT_TRUE(stopped->stop());
    for (int i = 0; i < 200 && fired == 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t->stop());
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fired, 1);
}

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
        EXPECT_TRUE(parseJSON(out)) << out;
    }
}

TEST(Json, ReadersRejectWrongTypesAndOverflow) {
    auto j = parseJSON(R"({"s":"x","n":18446744073709551615,"f":1.5,"ok":7,"nul":null})");
    ASSERT_TRUE(j);
    std::string s;
    int64_t n = 3;
    EXPECT_FALSE(readInt64(*j, "s", n));
    EXPECT_FALSE(readInt64(*j, "n", n));
    EXPECT_FALSE(readInt64(*j, "f", n));
    EXPECT_TRUE(readInt64(*j, "nul", n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(readInt64(*j, "ok", n));
    EXPECT_EQ(n, 7);
    EXPECT_FALSE(parseJSON("{\"a\":\"\xff\"}"));
}

TEST(Entry, CompactEncodingLeavesOutEmptyOptionalKeys) {
    Files files;
    files["b"] = Entry{5, -7, false, false, "me"};
    files["a/c"] = Entry{0, 9, true, true, ""};
    std::string out;
    appendFiles(out, files);
    EXPECT_EQ(out, R"({"a/c":{"s":0,"m":9,"d":true,"dir":true},"b":{"s":5,"m":-7,"o":"me"}})");
    Files back;
    ASSERT_TRUE(decodeFiles(*parseJSON(out), back));
    EXPECT_EQ(back, files);
    EXPECT_FALSE(decodeFiles(*parseJSON(R"({"x":{"s":"1"}})"), back));
    EXPECT_FALSE(decodeFiles(*parseJSON(R"([1])"), back));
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
    for (const auto& c : cases) EXPECT_EQ(isLAN(c.ip), c.lan) << c.ip;
}

TEST(Lan, MacIsHmacOverZeroTerminatedParts) {
    Key key{};
    // HMAC-SHA-256 with a zero key over "a\0bc\0", computed independently.
    EXPECT_EQ(mac(key, {"a", "bc"}), "555c1841c1f3fd442cc3fa21df2eee296e941aab9e7ecd3819f6c3218bfc6f71");
    EXPECT_NE(mac(key, {"a", "bc"}), mac(key, {"ab", "c"}));
    key[0] = 1;
    EXPECT_NE(mac(key, {"a", "bc"}), mac(Key{}, {"a", "bc"}));
}
