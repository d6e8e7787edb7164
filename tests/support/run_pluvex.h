// Runs the built pluvex binary in a child process and collects what it left,
// for the tests that drive the tool from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace harness {

struct Limits {
    bool unprivileged = false;  // when run as root, drop to nobody so permissions bite
    size_t addressSpaceMb = 0;  // 0: no limit; ignored in sanitizer builds
};

struct Result {
    int status = -1;  // exit status, or 128 + signal; 126 if the child could not redirect its output
    std::string out, err;
};

// Runs pluvex with `args`, stdin from /dev/null, stdout and stderr captured
// through files in `scratch` (removed again). `whileRunning` gets the child's pid
// once it has started and may kill it; `inChild` runs in the child just before
// pluvex replaces it, after the limits are in place.
Result RunPluvex(const std::vector<std::string>& args, const std::filesystem::path& scratch, const Limits& limits = {},
                 const std::function<void(pid_t)>& whileRunning = nullptr,
                 const std::function<void()>& inChild = nullptr);

std::string Slurp(const std::filesystem::path& path);

// Whether the child `pid` has ended, without reaping it, so that RunPluvex
// still collects its status.
bool Exited(pid_t pid);

// Waits until the child `pid` has ended or `limit` has passed; true if it
// ended. A case that holds a pipe open until pluvex is gone uses it, so that a
// late signal cannot race the end of the data.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit);

// False in sanitizer builds, where Limits::addressSpaceMb is not applied.
bool AddressLimitsApply();

// The write end of `fifo`, opened once pluvex holds its read end (-1 if it
// never does), blocking, with SIGPIPE ignored: pluvex may leave before all is
// written.
int OpenFifoWriter(const std::filesystem::path& fifo);

// A copy of the file at `path` that any user can read, made once per process
// and removed at its end: a library preloaded into a case that runs as nobody
// must be within nobody's reach, whatever folder the checkout is in.
std::string ReachableByAnyone(const std::string& path);

// A temporary folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace harness
