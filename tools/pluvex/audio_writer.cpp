#include "audio_writer.h"

#include <algorithm>
#include <cstddef>

#include "metadata.h"

namespace pluvex {

namespace {

// Frames handed to libsndfile per call, and read back per call when proving
// the file.
constexpr sf_count_t kChunkBytes = sf_count_t{1} << 20;

int Essentials(int format) { return format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK); }

}  // namespace

AudioWriter::AudioWriter() = default;

AudioWriter::~AudioWriter() {
    if (out_ != nullptr) sf_close(out_);
}

bool AudioWriter::Open(const std::string& target, const AudioFile& file, std::vector<std::string>& warnings,
                       std::string& error) {
    file_ = std::make_unique<AtomicFile>(target);
    if (!file_->Opened()) return error = file_->Error(), false;
    info_ = file.info;
    SF_INFO info = file.info;
    info.frames = 0;
    out_ = sf_open_fd(file_->Descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (out_ == nullptr) return error = std::string("can't write this format: ") + sf_strerror(nullptr), false;
    WriteMetadata(out_, file.info.format, file.metadata, warnings);
    return true;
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
    if (out_ == nullptr) return error = "can't write: the file was never opened", false;
    const std::string writeError = sf_strerror(out_);
    const int closed = sf_close(out_);
    out_ = nullptr;
    if (closed != 0) return failed_ = true, error = "can't write: " + writeError, false;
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

bool WriteAudio(AudioWriter& writer, const std::string& target, const AudioFile& file, bool (*keepGoing)(),
                std::vector<std::string>& warnings, std::string& error) {
    if (!writer.Open(target, file, warnings, error)) return false;
    if (file.info.frames > 0 && !writer.Write(file.frames.data(), file.info.frames, error)) return false;
    return writer.Finish(keepGoing, error);
}

}  // namespace pluvex
