#include "audio_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace pluvex {

namespace {

// The sample width the plug-in is told. Lossless 16-bit codecs decode to the
// stored integers, so they count as 16-bit; everything else is refused by the
// plug-in with its own message. 0 stands for encodings with no fixed width.
int BitsPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_DWVW_16: return 16;
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_DPCM_8: return 8;
        case SF_FORMAT_DWVW_12: return 12;
        case SF_FORMAT_ALAC_20: return 20;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_24: return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_ALAC_32: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        default: return 0;
    }
}

// libsndfile trims a data chunk that runs past the end of the file to what is
// there and only notes it in its log; a repair must not quietly drop the rest.
bool HeaderPromisesMore(SNDFILE* handle) {
    std::vector<char> log(1 << 16, '\0');
    sf_command(handle, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    const std::string text(log.data());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line.erase(0, first);
        const bool dataChunk = line.rfind("data ", 0) == 0 || line.rfind("SSND ", 0) == 0;
        if (dataChunk && line.find("(should be") != std::string::npos) return true;
        if (line.find("> file length") != std::string::npos) return true;
    }
    return false;
}

void ReadMetadata(SNDFILE* handle, const SF_INFO& info, Metadata& metadata) {
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        if (const char* text = sf_get_string(handle, kind)) metadata.strings.emplace_back(kind, text);
    }

    // The coding history and the cart tag text have a variable length; ask with
    // room for the largest either chunk can hold.
    using Broadcast = SF_BROADCAST_INFO_VAR(16384);
    metadata.broadcast.assign(sizeof(Broadcast), '\0');
    if (sf_command(handle, SFC_GET_BROADCAST_INFO, metadata.broadcast.data(),
                   static_cast<int>(metadata.broadcast.size())) != SF_TRUE) {
        metadata.broadcast.clear();
    } else {
        // Handed back at its own length: setting it refuses a larger record.
        const auto* bext = reinterpret_cast<const Broadcast*>(metadata.broadcast.data());
        metadata.broadcast.resize(sizeof(SF_BROADCAST_INFO) > offsetof(Broadcast, coding_history) + bext->coding_history_size
                                      ? sizeof(SF_BROADCAST_INFO)
                                      : offsetof(Broadcast, coding_history) + bext->coding_history_size);
    }
    using Cart = SF_CART_INFO_VAR(16384);
    metadata.cart.assign(sizeof(Cart), '\0');
    if (sf_command(handle, SFC_GET_CART_INFO, metadata.cart.data(), static_cast<int>(metadata.cart.size())) !=
        SF_TRUE) {
        metadata.cart.clear();
    } else {
        const auto* cart = reinterpret_cast<const Cart*>(metadata.cart.data());
        metadata.cart.resize(sizeof(SF_CART_INFO) > offsetof(Cart, tag_text) + cart->tag_text_size
                                 ? sizeof(SF_CART_INFO)
                                 : offsetof(Cart, tag_text) + cart->tag_text_size);
    }

    uint32_t cueCount = 0;
    if (sf_command(handle, SFC_GET_CUE_COUNT, &cueCount, sizeof cueCount) == SF_TRUE && cueCount > 0) {
        metadata.cues.assign(sizeof(uint32_t) + cueCount * sizeof(SF_CUE_POINT), '\0');
        if (sf_command(handle, SFC_GET_CUE, metadata.cues.data(), static_cast<int>(metadata.cues.size())) !=
            SF_TRUE)
            metadata.cues.clear();
    }

    metadata.hasInstrument =
        sf_command(handle, SFC_GET_INSTRUMENT, &metadata.instrument, sizeof metadata.instrument) == SF_TRUE;

    std::vector<int> map(static_cast<size_t>(info.channels), 0);
    if (sf_command(handle, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) ==
        SF_TRUE)
        metadata.channelMap = map;

    SF_LOOP_INFO loop{};
    metadata.hasLoopInfo = sf_command(handle, SFC_GET_LOOP_INFO, &loop, sizeof loop) == SF_TRUE;
}

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        size_t more;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < more || *p < low || *p > high) return false;
        for (size_t k = 1; k < more; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += more;
    }
    return true;
}

// Metadata must be in place before the first sample is written.
void WriteMetadata(SNDFILE* handle, int format, const Metadata& metadata, std::vector<std::string>& warnings) {
    // FLAC and Ogg keep text as UTF-8 comments, and libsndfile crashes inside
    // the FLAC encoder when it is handed a comment that is not UTF-8 (a file
    // from elsewhere can carry any bytes there), so such a field stays behind.
    const int container = format & SF_FORMAT_TYPEMASK;
    const bool commentsAreUtf8 = container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG;
    for (const auto& [kind, text] : metadata.strings) {
        if (commentsAreUtf8 && !IsUtf8(text)) {
            warnings.emplace_back("a text field that is not valid UTF-8 could not be carried over");
            continue;
        }
        if (sf_set_string(handle, kind, text.c_str()) != 0)
            warnings.push_back("a text field (" + text + ") could not be carried over");
    }
    if (!metadata.broadcast.empty() &&
        sf_command(handle, SFC_SET_BROADCAST_INFO, const_cast<char*>(metadata.broadcast.data()),
                   static_cast<int>(metadata.broadcast.size())) != SF_TRUE)
        warnings.emplace_back("the broadcast info could not be carried over");
    if (!metadata.cart.empty() &&
        sf_command(handle, SFC_SET_CART_INFO, const_cast<char*>(metadata.cart.data()),
                   static_cast<int>(metadata.cart.size())) != SF_TRUE)
        warnings.emplace_back("the cart info could not be carried over");
    if (!metadata.cues.empty() &&
        sf_command(handle, SFC_SET_CUE, const_cast<char*>(metadata.cues.data()),
                   static_cast<int>(metadata.cues.size())) != SF_TRUE)
        warnings.emplace_back("the cue points could not be carried over");
    if (metadata.hasInstrument &&
        sf_command(handle, SFC_SET_INSTRUMENT, const_cast<SF_INSTRUMENT*>(&metadata.instrument),
                   sizeof metadata.instrument) != SF_TRUE)
        warnings.emplace_back("the instrument info could not be carried over");
    if (!metadata.channelMap.empty() &&
        sf_command(handle, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(metadata.channelMap.data()),
                   static_cast<int>(metadata.channelMap.size() * sizeof(int))) != SF_TRUE)
        warnings.emplace_back("the channel map could not be carried over");
    if (metadata.hasLoopInfo) warnings.emplace_back("the loop info (tempo and beats) cannot be carried over");
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Frames handed to libsndfile per call, and how much is written before the
// disk is asked to start on it and the flusher is woken: early writeback and
// flushing overlap the disk with the rest of the work instead of leaving all of
// it to the final flush.
constexpr sf_count_t kWriteChunkBytes = sf_count_t{1} << 20;
constexpr sf_count_t kWritebackBytes = sf_count_t{4} << 20;

}  // namespace

// A temporary file beside `path`, created exclusively with mkstemp. The mode the
// result will have is applied at once: OUTPUT's own mode when it exists (repair in
// place keeps INPUT's), else what a newly created file would get.
class TempFile {
public:
    explicit TempFile(const std::string& path) : target_(path) {
        std::string name = FolderOf(path) + "/." + BaseOf(path) + ".pluvex-XXXXXX";
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        fd_ = mkstemp(buffer.data());
        if (fd_ < 0) return;
        name_ = buffer.data();
        struct stat existing {};
        mode_t mode;
        if (stat(path.c_str(), &existing) == 0) {
            mode = existing.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        fchmod(fd_, mode);
    }
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        if (!name_.empty()) unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool Opened() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // Flushes the file and its folder so that the rename survives a power cut.
    bool Commit(std::string& error) {
        if (fsync(fd_) != 0) return error = SystemError("can't flush the temporary file"), false;
        if (close(fd_) != 0) {
            fd_ = -1;
            return error = SystemError("can't close the temporary file"), false;
        }
        fd_ = -1;
        if (rename(name_.c_str(), target_.c_str()) != 0) return error = SystemError("can't rename into place"), false;
        name_.clear();
        const int folder = open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY);
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
        return true;
    }

private:
    std::string target_;
    std::string name_;
    int fd_ = -1;
};

// Flushes the temporary file to disk on its own thread each time more of it has
// been handed to writeback. The disk's flush takes about as long as the data
// took to write, so flushing the early part while the rest is still being
// written leaves the final flush little to wait for. Only a head start, like
// the writeback: Commit still flushes the whole file before the rename.
class Flusher {
public:
    // Null when no thread can be had; the writing goes on without one.
    static std::unique_ptr<Flusher> Start(int fd) {
        std::unique_ptr<Flusher> flusher(new (std::nothrow) Flusher(fd));
        if (flusher == nullptr) return nullptr;
        // Interrupts go to the main thread, which polls the cancel flag.
        sigset_t blocked, old;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &old);
        try {
            flusher->thread_ = std::thread(&Flusher::Loop, flusher.get());
        } catch (const std::system_error&) {
            flusher.reset();
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return flusher;
    }
    ~Flusher() { Stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void Request() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    // Waits for a flush under way and ends the thread. Returns the errno of the
    // first flush that failed, else 0: a failure seen here may not be reported
    // again by a later fsync of the same file.
    int Stop() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    explicit Flusher(int fd) : fd_(fd) {}

    void Loop() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || pending_; });
            if (stop_) return;
            pending_ = false;
            lock.unlock();
            const int failed = fdatasync(fd_) != 0 ? errno : 0;
            lock.lock();
            if (failed != 0 && error_ == 0) error_ = failed;
        }
    }

    int fd_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

bool OpenAudio(const std::string& path, AudioFile& file, SNDFILE** handle, std::string& error) {
    file.info = SF_INFO{};
    *handle = sf_open(path.c_str(), SFM_READ, &file.info);
    if (*handle == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    file.bitsPerSample = BitsPerSample(file.info.format);
    ReadMetadata(*handle, file.info, file.metadata);
    return true;
}

bool HoldsWhatItPromises(SNDFILE* handle, std::string& error) {
    if (!HeaderPromisesMore(handle)) return true;
    error = "truncated: the file holds less audio than its header says";
    return false;
}

bool CanStream(const AudioFile& file) {
    return file.info.channels == 1 && file.info.seekable && file.info.frames > 0 &&
           (file.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
           (file.info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC;
}

bool ReadSamples(SNDFILE* handle, AudioFile& file, std::string& error) {
    if (!HoldsWhatItPromises(handle, error)) return false;
    const sf_count_t frames = file.info.frames;
    const auto channels = static_cast<size_t>(file.info.channels);
    // The header's frame count is only a claim, and a few bytes can claim hours.
    // Room is reserved for it up to kTrustedSamples and grows past that only as
    // frames arrive, so a short file costs what it holds while a long honest one
    // is still read into one buffer, mostly without copying.
    constexpr size_t kTrustedSamples = size_t{1} << 26;
    constexpr sf_count_t kChunkFrames = 1 << 16;
    const size_t claimed = frames > 0 ? static_cast<size_t>(frames) * channels : 0;
    file.frames.clear();
    sf_count_t got = 0;
    while (got < frames) {
        const sf_count_t want = std::min(kChunkFrames, frames - got);
        const size_t have = static_cast<size_t>(got) * channels;
        const size_t need = have + static_cast<size_t>(want) * channels;
        try {
            if (file.frames.capacity() < need)
                file.frames.reserve(std::min(claimed, std::max({need, kTrustedSamples, 2 * file.frames.capacity()})));
            file.frames.resize(need);
        } catch (const std::bad_alloc&) {
            error = "not enough memory for " + std::to_string(frames) + " frames";
            return false;
        }
        const sf_count_t read = sf_readf_short(handle, file.frames.data() + have, want);
        if (read > 0) got += read;
        if (read != want) break;
    }
    file.frames.resize(static_cast<size_t>(got) * channels);
    if (got != frames) {
        error = "truncated or corrupt at frame " + std::to_string(got) + " of " + std::to_string(frames);
        if (sf_error(handle) != SF_ERR_NO_ERROR) error += std::string(" (") + sf_strerror(handle) + ")";
        return false;
    }
    return true;
}

AudioWriter::AudioWriter() = default;

AudioWriter::~AudioWriter() {
    if (out_ != nullptr) sf_close(out_);
}

bool AudioWriter::Open(const std::string& outputPath, const AudioFile& file, std::vector<std::string>& warnings,
                       std::string& error) {
    temp_ = std::make_unique<TempFile>(outputPath);
    if (!temp_->Opened()) return error = SystemError("can't create a temporary file beside it"), false;
    SF_INFO info = file.info;
    info.frames = 0;
    out_ = sf_open_fd(temp_->Descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (out_ == nullptr) return error = std::string("can't write this format: ") + sf_strerror(nullptr), false;
    WriteMetadata(out_, file.info.format, file.metadata, warnings);
    expected_ = file.info.frames;
    channels_ = file.info.channels;
    return true;
}

bool AudioWriter::Write(const int16_t* frames, sf_count_t count, std::string& error) {
    const sf_count_t chunk = std::max<sf_count_t>(1, kWriteChunkBytes / (2 * channels_));
    while (count > 0) {
        const sf_count_t n = std::min(count, chunk);
        if (sf_writef_short(out_, frames, n) != n) {
            failed_ = true;
            return error = std::string("can't write: ") + sf_strerror(out_), false;
        }
        frames += static_cast<size_t>(n) * static_cast<size_t>(channels_);
        count -= n;
        written_ += n;
        unsubmitted_ += n;
        if (unsubmitted_ * 2 * channels_ >= kWritebackBytes) {
            // Only a head start: the flush in Commit is what makes the file durable.
            sync_file_range(temp_->Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
            unsubmitted_ = 0;
            if (flusher_ == nullptr) flusher_ = Flusher::Start(temp_->Descriptor());
            if (flusher_ != nullptr) flusher_->Request();
        }
    }
    return true;
}

bool AudioWriter::Commit(bool (*keepGoing)(), std::string& error) {
    if (out_ == nullptr) return error = "can't write: the file was never opened", false;
    const std::string writeError = sf_strerror(out_);
    const int closed = sf_close(out_);
    out_ = nullptr;
    if (closed != 0) return error = "can't write: " + writeError, false;
    if (written_ != expected_)
        return error = "can't write: " + std::to_string(written_) + " of " + std::to_string(expected_) +
                       " frames were produced",
               false;
    if (!keepGoing()) return error.clear(), false;
    if (flusher_ != nullptr) {
        const int failed = flusher_->Stop();
        if (failed != 0) {
            errno = failed;
            return error = SystemError("can't flush the temporary file"), false;
        }
    }
    return temp_->Commit(error);
}

bool WriteAudioAtomically(const std::string& outputPath, const AudioFile& file, bool (*keepGoing)(),
                          std::vector<std::string>& warnings, std::string& error) {
    AudioWriter writer;
    if (!writer.Open(outputPath, file, warnings, error)) return false;
    if (file.info.frames > 0 && !writer.Write(file.frames.data(), file.info.frames, error)) return false;
    return writer.Commit(keepGoing, error);
}

bool WriteTextAtomically(const std::string& path, const std::string& text, std::string& error) {
    TempFile temp(path);
    if (!temp.Opened()) return error = SystemError("can't create a temporary file beside it"), false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(temp.Descriptor(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error = SystemError("can't write"), false;
        }
        done += static_cast<size_t>(n);
    }
    return temp.Commit(error);
}

}  // namespace pluvex
