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
