// The cases that drop to nobody must reach pluvex wherever the checkout is,
// including under a home folder of mode 0700 that nobody cannot enter.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCannotIsolate = 200;  // no mount namespace here: the case cannot be built
constexpr int kStillReachable = 201;  // nobody could reach the binary by path: the case proves nothing

TEST(Runner, ReachesPluvexAsNobodyWhenTheCheckoutIsPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "only root drops to nobody";
    const fs::path binary = PLUVEX_BINARY;
    harness::Folder hold, scratch;
    ASSERT_FALSE(hold.path().empty());
    ASSERT_FALSE(scratch.path().empty());
    fs::permissions(scratch.path(), fs::perms::all, fs::perm_options::replace);
    const fs::path held = hold.path() / "pluvex", inPlace = binary.parent_path() / "pluvex";
    std::ofstream{held};

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In a mount namespace of the child's own, the binary's folder becomes a
        // folder of mode 0700 that holds only the binary, at the same path. The
        // real tree is never changed, so the tests running beside this one are not
        // disturbed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kCannotIsolate);
        if (mount(binary.c_str(), held.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount("none", binary.parent_path().c_str(), "tmpfs", 0, "mode=0700") != 0)
            _exit(kCannotIsolate);
        std::ofstream{inPlace};
        if (mount(held.c_str(), inPlace.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(kCannotIsolate);
        const harness::Result result = harness::RunPluvex(
            {"--version"}, scratch.path(), harness::Limits{true, 0}, nullptr, [&binary] {
                if (getuid() == 0 || access(binary.c_str(), X_OK) == 0) _exit(kStillReachable);
            });
        if (result.status != 0) _exit(result.status);
        _exit(result.out.rfind("pluvex ", 0) == 0 ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "signal " << WTERMSIG(raw);
    if (WEXITSTATUS(raw) == kCannotIsolate) GTEST_SKIP() << "no mount namespace to hide the build tree in";
    ASSERT_NE(WEXITSTATUS(raw), kStillReachable) << "the build tree was not out of nobody's reach";
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "127: the binary could not be run";
}

}  // namespace
