// Tests of the child-process runner every test that starts a binary uses, on /bin/sh.
#include "tests/support/run_binary.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace testsupport {
namespace {

// Runs one-line /bin/sh scripts whose output and exit status are known in advance through
// runBinary and Child, and feeds fixed lines to listeningPort. The runBinary cases look at what
// was captured once the child is over. The Child cases work with a live process: they read its
// lines first, then stop it or wait for it.
constexpr const char* kShell = "/bin/sh";

TEST(RunBinary, GivesInputOutputErrorsStatusAndOnlyTheGivenEnvironment) {
  RunOptions options;
  options.env = {"GREETING=hej"};
  options.input = "line one\nline two\n";
  // HOME is not in options.env, so the shell falls back to "none"; an inherited environment would
  // put a real folder there.
  const RunResult r = runBinary(kShell, {"-c", "cat; echo \"$GREETING ${HOME:-none}\" >&2; exit 3"}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "hej none\n");
}

TEST(RunBinary, KillsAChildThatOutlivesItsTime) {
  RunOptions options;
  options.timeoutSeconds = 1;
  // With exec, sleep takes over the shell's own process, so the kill leaves no grandchild holding
  // the output pipe open.
  const RunResult r = runBinary(kShell, {"-c", "echo started; exec sleep 60"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunBinary, InputTheChildNeverReadsDoesNotStopTheTest) {
  RunOptions options;
  options.input = std::string(4 << 20, 'x');  // far more than a pipe holds
  const RunResult r = runBinary(kShell, {"-c", "exit 0"}, options);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Child, ReadsLinesAsTheyComeAndStopsOnASignal) {
  // Standard error is written first: what comes after the last line read may not be written
  // when the signal arrives.
  Child child(kShell, {"-c", "echo oops >&2; echo 'listening on 127.0.0.1:4242'; echo second; exec sleep 60"});
  ASSERT_TRUE(child.started());
  const std::string first = child.readLine();
  EXPECT_EQ(listeningPort(first), 4242) << first;
  EXPECT_EQ(child.readLine(), "second");
  EXPECT_TRUE(child.running());
  // sleep dies from SIGTERM instead of exiting, hence -1 and no exit status.
  EXPECT_EQ(child.stop(SIGTERM), -1) << "ended by the signal";
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.errors(), "oops\n");
  EXPECT_EQ(child.readLine(), "") << "the end of the output";
}

TEST(Child, WaitGivesTheExitStatus) {
  Child child(kShell, {"-c", "read line; echo \"got $line\"; exit 5"}, [] {
    RunOptions options;
    options.input = "it\n";
    return options;
  }());
  EXPECT_EQ(child.readLine(), "got it");
  EXPECT_EQ(child.wait(), 5);
  EXPECT_EQ(child.exitStatus(), 5);
}

TEST(ListeningPort, OnlyTheServiceLineOnLoopback) {
  EXPECT_EQ(listeningPort("listening on 127.0.0.1:1"), 1);
  EXPECT_EQ(listeningPort("listening on 127.0.0.1:65535"), 65535);
  // Near misses: no digits, port 0, one past 65535, a trailing letter, a sign, another address, a
  // leading space.
  for (const char* line : {"", "listening on 127.0.0.1:", "listening on 127.0.0.1:0", "listening on 127.0.0.1:65536",
                           "listening on 127.0.0.1:80x", "listening on 127.0.0.1:-80", "listening on 0.0.0.0:80",
                           " listening on 127.0.0.1:80", "tolv-memory-service: cannot listen"}) {
    EXPECT_EQ(listeningPort(line), 0) << line;
  }
}

}  // namespace
}  // namespace testsupport
