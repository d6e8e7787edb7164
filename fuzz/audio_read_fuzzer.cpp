// pluvex's handling of an audio file, from arbitrary bytes: open it, read its
// samples (whole, or streamed through the plug-in for plain mono files), repair
// every channel and write it back, as the tool does. Whatever
// the file holds, this must end in a clean refusal or a complete file; memory
// and undefined behaviour are watched by the sanitizers, and a file that claims
// far more audio than it holds must not make the tool allocate for the claim.
//
// The bytes are handed over as a file in memory (memfd), opened by its
// /proc/self/fd path, so the tool's own path-based reader is what runs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_writer.h"
#include "platform_seam.h"
#include "sndfile_source.h"
#include "waveform_host.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "audio file: %s\n", what.c_str());
    std::abort();
}

void Quiet(void*, HWND, const char*, const char*, UINT) {}

bool KeepGoing() { return true; }

// One scratch folder per process for the written copies, on tmpfs where the
// tool's flushes cost nothing. A plain array: it must outlive the exit handler
// that removes the folder.
char gScratch[64];

const char* Scratch() {
    if (gScratch[0] == '\0') {
        std::snprintf(gScratch, sizeof gScratch, "%s/pluvex-fuzz-XXXXXX",
                      std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
        if (mkdtemp(gScratch) == nullptr) Fault("no scratch folder");
        std::atexit([] { std::filesystem::remove_all(gScratch); });
    }
    return gScratch;
}

struct MemoryFile {
    explicit MemoryFile(const uint8_t* data, size_t size) : fd(memfd_create("input", 0)) {
        if (fd < 0) Fault("memfd_create failed");
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) Fault("memfd write failed");
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { close(fd); }
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd); }
    int fd;
};

// The streaming path as the tool runs it: the plug-in reads straight from the
// file and the result goes to the writer as it is compared.
void ReadStreamed(SNDFILE* handle, const pluvex::AudioFile& file, const std::string& output) {
    std::string error;
    std::vector<std::string> warnings;
    pluvex::AudioWriter writer;
    if (!writer.Open(output, file, warnings, error)) {
        if (error.empty()) Fault("writer refused without a reason");
        return;
    }
    pluvex::HostOptions host;
    host.snapshotsKept = 6;
    pluvex::ChannelReport report;
    std::vector<pluvex::Snapshot> snapshots;
    const int32_t result = pluvex::RepairMonoFile(handle, static_cast<uint32_t>(file.info.frames), &writer, host,
                                                  report, snapshots, error);
    if (result != 1 || !error.empty()) return;
    if (writer.Finish(KeepGoing, error)) {
        if (!writer.File()->Rename(error)) Fault("rename failed: " + error);
        std::filesystem::remove(output);
    } else if (error.empty()) {
        Fault("finish failed without a reason");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetMessageBoxHook(Quiet, nullptr);
    MemoryFile input(data, size);

    pluvex::AudioFile file;
    SNDFILE* handle = nullptr;
    std::string error;
    if (!pluvex::OpenAudio(input.Path(), file, &handle, KeepGoing, error)) {
        if (error.empty()) Fault("refused without a reason");
        return 0;
    }
    if (file.info.channels <= 0) Fault("opened with no channels");
    if (file.bitsPerSample != 16 || file.info.frames > 0x7fffffff) {
        sf_close(handle);
        return 0;
    }
    const std::string output = std::string(Scratch()) + "/out";
    if (pluvex::CanStream(file)) {
        ReadStreamed(handle, file, output);
        sf_close(handle);
        return 0;
    }
    const bool read = pluvex::ReadSamples(handle, file, KeepGoing, error);
    sf_close(handle);
    if (!read) {
        if (error.empty()) Fault("read refused without a reason");
        return 0;
    }
    const auto expected = static_cast<size_t>(file.info.frames) * static_cast<size_t>(file.info.channels);
    if (file.frames.size() != expected) Fault("frame buffer does not match the header");

    const auto frameCount = static_cast<uint32_t>(file.info.frames);
    const auto channels = static_cast<uint16_t>(file.info.channels);
    pluvex::HostOptions host;
    host.snapshotsKept = 6;
    std::vector<pluvex::Snapshot> snapshots;
    for (uint16_t c = 0; c < channels && frameCount > 0; ++c) {
        pluvex::ChannelReport report;
        if (pluvex::RepairChannel(file.frames.data(), frameCount, channels, c, 16, host, report, snapshots) != 1)
            Fault("a 16-bit channel was not repaired");
    }

    std::vector<std::string> warnings;
    pluvex::AudioWriter writer;
    if (pluvex::WriteAudio(writer, output, file, KeepGoing, warnings, error)) {
        if (!writer.File()->Rename(error)) Fault("rename failed: " + error);
        std::filesystem::remove(output);
    } else if (error.empty()) {
        Fault("write failed without a reason");
    }
    return 0;
}
