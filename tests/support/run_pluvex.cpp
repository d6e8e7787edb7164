#include "run_pluvex.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>

namespace harness {

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uid_t kNobody = 65534;

}  // namespace

bool AddressLimitsApply() { return !kSanitized; }

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(5)) {
        if (Exited(pid)) return true;
        usleep(5000);
    }
    return Exited(pid);
}

int OpenFifoWriter(const fs::path& fifo) {
    int fd = -1;
    // Opening the write end without blocking succeeds once a reader holds the read end.
    for (int tries = 0; fd < 0 && tries < 20000; ++tries) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) usleep(1000);
    }
    if (fd < 0) return -1;
    signal(SIGPIPE, SIG_IGN);
    fcntl(fd, F_SETFL, 0);
    return fd;
}

Result RunPluvex(const std::vector<std::string>& args, const fs::path& scratch, const Limits& limits,
                 const std::function<void(pid_t)>& whileRunning, const std::function<void()>& inChild) {
    const std::string outPath = (scratch / "stdout.txt").string(), errPath = (scratch / "stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before privileges drop, so the parent can read them whoever the child becomes.
        const int devNull = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (devNull < 0 || out < 0 || err < 0) _exit(126);
        dup2(devNull, 0);
        dup2(out, 1);
        dup2(err, 2);
        // pluvex starts with 0, 1 and 2 alone, as from a shell.
        for (const int fd : {devNull, out, err})
            if (fd > 2) close(fd);
        // The address-space limit shows an allocation made for a header's claim;
        // the sanitizers reserve terabytes of shadow memory and cannot run under it.
        if (limits.addressSpaceMb != 0 && !kSanitized) {
            const rlim_t bytes = static_cast<rlim_t>(limits.addressSpaceMb) << 20;
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Opened while still root and run through the descriptor: nobody may be
        // unable to reach the build tree by path (a checkout in a private home).
        // Execute permission on the file itself is still checked, and the loader
        // finds the libraries in the system's folders.
        const int binary = open(PLUVEX_BINARY, O_RDONLY | O_CLOEXEC);
        if (binary < 0) _exit(127);
        // Root's supplementary groups go too, or a file the case shut off from
        // others might still be open to nobody through one of them.
        if (limits.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(125);
        if (inChild) inChild();
        std::vector<char*> argv{const_cast<char*>(PLUVEX_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fexecve(binary, argv.data(), environ);
        _exit(127);
    }
    if (whileRunning) whileRunning(pid);
    int raw = 0;
    waitpid(pid, &raw, 0);
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

std::string ReachableByAnyone(const std::string& path) {
    static Folder copies;
    static std::mutex lock;
    static std::map<std::string, std::string> made;
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = made.find(path);
    if (found != made.end()) return found->second;
    constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    std::error_code failed;
    fs::permissions(copies.path(), kOpen, fs::perm_options::replace, failed);
    const fs::path copy = copies.path() / std::to_string(made.size()) / fs::path(path).filename();
    fs::create_directory(copy.parent_path(), failed);
    fs::permissions(copy.parent_path(), kOpen, fs::perm_options::replace, failed);
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, failed);
    fs::permissions(copy, kOpen, fs::perm_options::replace, failed);
    return made[path] = failed ? path : copy.string();
}

Folder::Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pluvex-test-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
}

Folder::~Folder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Folders a case made read-only must be writable again to be emptied.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

}  // namespace harness
