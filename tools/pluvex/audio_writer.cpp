#include "audio_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <csignal>

#include "metadata.h"

namespace pluvex {

namespace {

// Frames handed to libsndfile per call, and read back per call when proving
// the file.
constexpr sf_count_t kChunkBytes = sf_count_t{1} << 20;

int Essentials(int format) { return format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK); }

// libsndfile's ALAC encoder keeps its packets in a temporary file of its own
// and crashes when a write to that file fails (a full $TMPDIR, a file-size
// limit). It runs in a child process, where a crash is a failed write like any
// other.
bool EncoderMayCrash(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
        case SF_FORMAT_ALAC_32: return true;
        default: return false;
    }
}

// What the child says back, one line each: "W" a warning, "E" the error.
void Say(int fd, char kind, const std::string& text) {
    std::string line = kind + text + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

}  // namespace

AudioWriter::AudioWriter() = default;

AudioWriter::~AudioWriter() {
    if (out_ != nullptr) sf_close(out_);
}

bool AudioWriter::Create(const std::string& target, const AudioFile& file, std::string& error) {
    file_ = std::make_unique<AtomicFile>(target);
    if (!file_->Opened()) return error = file_->Error(), false;
    info_ = file.info;
    return true;
}

bool AudioWriter::StartEncoder(const Metadata& metadata, std::vector<std::string>& warnings, std::string& error) {
    SF_INFO info = info_;
    info.frames = 0;
    out_ = sf_open_fd(file_->Descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (out_ == nullptr) return error = std::string("can't write this format: ") + sf_strerror(nullptr), false;
    WriteMetadata(out_, info_.format, metadata, warnings);
    return true;
}

bool AudioWriter::StopEncoder(std::string& error) {
    if (out_ == nullptr) return error = "can't write: the file was never opened", false;
    const std::string writeError = sf_strerror(out_);
    const int closed = sf_close(out_);
    out_ = nullptr;
    if (closed != 0) return failed_ = true, error = "can't write: " + writeError, false;
    return true;
}

bool AudioWriter::Open(const std::string& target, const AudioFile& file, std::vector<std::string>& warnings,
                       std::string& error) {
    return Create(target, file, error) && StartEncoder(file.metadata, warnings, error);
}

bool AudioWriter::Write(const int16_t* frames, sf_count_t count, std::string& error) {
    const sf_count_t channels = info_.channels;
    const sf_count_t chunk = std::max<sf_count_t>(1, kChunkBytes / (2 * channels));
    while (count > 0) {
        const sf_count_t n = std::min(count, chunk);
        if (sf_writef_short(out_, frames, n) != n) {
            failed_ = true;
            return error = std::string("can't write: ") + sf_strerror(out_), false;
        }
        const auto samples = static_cast<size_t>(n * channels);
        checksum_.Add(frames, samples);
        frames += samples;
        count -= n;
        written_ += n;
        file_->Wrote(static_cast<uint64_t>(samples) * 2);
    }
    return true;
}

bool AudioWriter::Finish(bool (*keepGoing)(), std::string& error) {
    if (!StopEncoder(error)) return false;
    return Prove(keepGoing, error);
}

bool AudioWriter::Prove(bool (*keepGoing)(), std::string& error) {
    if (written_ != info_.frames)
        return error = "can't write: " + std::to_string(written_) + " of " + std::to_string(info_.frames) +
                       " frames were produced",
               false;
    if (!Verify(keepGoing, error)) return failed_ = !error.empty(), false;
    if (!file_->Flush(error)) return failed_ = true, false;
    return true;
}

// The encoders of some containers (FLAC, ALAC, DWVW, SDS) lose a failed write
// without reporting it, so the file is judged by what reads back from it.
bool AudioWriter::Verify(bool (*keepGoing)(), std::string& error) const {
    const std::string cutShort = "can't write: the file written does not read back as written (is the disk full?)";
    SF_INFO info{};
    SNDFILE* in = sf_open(file_->TempPath().c_str(), SFM_READ, &info);
    if (in == nullptr) return error = cutShort, false;
    bool same = Essentials(info.format) == Essentials(info_.format) && info.channels == info_.channels &&
                info.samplerate == info_.samplerate && info.frames == info_.frames;
    SampleChecksum checksum;
    const auto channels = static_cast<size_t>(info_.channels);
    const sf_count_t chunk = std::max<sf_count_t>(1, kChunkBytes / static_cast<sf_count_t>(2 * channels));
    std::vector<int16_t> samples(static_cast<size_t>(chunk) * channels);
    sf_count_t got = 0;
    while (same) {
        if (!keepGoing()) {
            sf_close(in);
            return error.clear(), false;
        }
        const sf_count_t n = sf_readf_short(in, samples.data(), chunk);
        if (n <= 0) break;
        checksum.Add(samples.data(), static_cast<size_t>(n) * channels);
        got += n;
    }
    sf_close(in);
    if (same && got == info_.frames && checksum.Value() == checksum_.Value()) return true;
    return error = cutShort, false;
}

bool AudioWriter::WriteInChild(const AudioFile& file, bool (*keepGoing)(), std::vector<std::string>& warnings,
                               std::string& error) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return error = std::string("can't write: ") + std::strerror(errno), false;
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return error = std::string("can't write: ") + std::strerror(errno), false;
    }
    if (child == 0) {
        close(channel[0]);
        // A crash's own report would not be the one line pluvex promises.
        const int nothing = open("/dev/null", O_WRONLY);
        if (nothing >= 0) dup2(nothing, STDERR_FILENO);
        std::vector<std::string> said;
        std::string failure;
        bool done = StartEncoder(file.metadata, said, failure) &&
                    (file.info.frames == 0 || Write(file.frames.data(), file.info.frames, failure)) &&
                    StopEncoder(failure);
        for (const std::string& warning : said) Say(channel[1], 'W', warning);
        if (!done) Say(channel[1], 'E', failure);
        // Nothing of the parent's may be undone here: its temporary file stays.
        _exit(done ? 0 : 1);
    }
    close(channel[1]);
    std::string heard;
    bool cancelled = false;
    for (;;) {
        if (!keepGoing()) {
            cancelled = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd wanted{channel[0], POLLIN, 0};
        if (poll(&wanted, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (cancelled) return error.clear(), false;
    for (size_t start = 0; start < heard.size();) {
        size_t end = heard.find('\n', start);
        if (end == std::string::npos) end = heard.size();
        const std::string line = heard.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;
        if (line[0] == 'W') warnings.push_back(line.substr(1));
        if (line[0] == 'E' && error.empty()) error = line.substr(1);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed_ = true;
        if (error.empty()) error = "can't write: the encoder failed (is the disk or the temporary folder full?)";
        return false;
    }
    // The child's writes are the parent's to prove.
    checksum_.Add(file.frames.data(), file.frames.size());
    written_ = file.info.frames;
    return Prove(keepGoing, error);
}

bool WriteAudio(AudioWriter& writer, const std::string& target, const AudioFile& file, bool (*keepGoing)(),
                std::vector<std::string>& warnings, std::string& error) {
    if (EncoderMayCrash(file.info.format))
        return writer.Create(target, file, error) && writer.WriteInChild(file, keepGoing, warnings, error);
    if (!writer.Open(target, file, warnings, error)) return false;
    if (file.info.frames > 0 && !writer.Write(file.frames.data(), file.info.frames, error)) return false;
    return writer.Finish(keepGoing, error);
}

}  // namespace pluvex
