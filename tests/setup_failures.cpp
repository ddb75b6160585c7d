// Linked into every test program: a test suite whose SetUpTestSuite failed
// ends the program with a failure before its tests are reported.
//
// GoogleTest reports each test of such a suite as "[  SKIPPED ]" and CTest
// (gtest_discover_tests) counts any output holding that text as a skip,
// whatever the exit status, so a suite that could not set up would leave the
// run green. CTest runs one test per process, so stopping here loses nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class SetUpFailures : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (!suite || !suite->ad_hoc_test_result().Failed()) return;
        std::printf("[  FAILED  ] %s.%s: the test suite's set-up failed (see above)\n", test.test_suite_name(),
                    test.name());
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(1);  // static objects (a private bus, say) are still taken down
    }
};

// Listeners are called in order: this one comes before the result printer
// has a chance to print the skip.
const bool installed = [] {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new SetUpFailures);
    if (printer) listeners.Append(printer);
    return true;
}();

}  // namespace
