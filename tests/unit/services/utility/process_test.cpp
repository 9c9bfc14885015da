// The child-process runner, with /bin/sh as the child.
#include "services/utility/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using utility::process_options;
using utility::process_result;

process_result run(std::vector<std::string> argv, bool capture = true, std::chrono::milliseconds timeout = 20s,
                   std::size_t cap = 1 << 20) {
    process_options o;
    o.argv = std::move(argv);
    o.capture = capture;
    o.timeout = timeout;
    o.output_cap = cap;
    process_result r;
    auto e = utility::run_process(o, r);
    EXPECT_FALSE(e) << e.text();
    return r;
}

TEST(RunProcess, ExitStatusAndBothStreamsInTheOrderWritten) {
    const auto r = run({"sh", "-c", "echo out; echo err >&2; echo out2; exit 7"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(RunProcess, StandardInputIsEmptyAndNoShellReadsTheArguments) {
    const auto r = run({"/bin/sh", "-c", "cat; printf '%s|' \"$0\" \"$1\"", "$HOME", "a b;c"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "$HOME|a b;c|");
}

TEST(RunProcess, DiscardedOutputLeavesNothing) {
    const auto r = run({"sh", "-c", "echo lost; echo lost >&2"}, false);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
}

TEST(RunProcess, OutputBeyondTheCapIsDroppedWhileTheChildRunsToItsEnd) {
    // 1 MiB written against a cap of 1000: the child must not block on a full pipe.
    const auto r = run({"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2; exit 3"}, true, 20s, 1000);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.output, std::string(1000, 'x'));
}

TEST(RunProcess, TimeOutKillsTheChildAndWhatItStarted) {
    const auto start = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe open: only the group kill ends the wait.
    const auto r = run({"sh", "-c", "echo started; sleep 30 & sleep 30; wait"}, true, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.output, "started\n");
}

TEST(RunProcess, TheChildTakesSignalsThatItsParentBlocks) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const auto r = run({"sh", "-c", "kill -TERM $$; sleep 5; echo survived"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.output, "");
}

TEST(RunProcess, AProgramThatCannotStartIsAnError) {
    process_options o;
    o.argv = {"/nonexistent/program", "x"};
    process_result r;
    const auto e = utility::run_process(o, r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "fork/exec /nonexistent/program: no such file or directory");
    o.argv = {};
    EXPECT_TRUE(utility::run_process(o, r));
}

}  // namespace
