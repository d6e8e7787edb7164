// Reading and writing the host's audio files through libsndfile: the samples of
// a 16-bit file, exactly as stored, and the metadata libsndfile can carry over.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pluvex {

// Everything of a file that is written back besides its samples.
struct Metadata {
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_* and its text
    std::vector<char> broadcast;                       // bext, as libsndfile hands it over
    std::vector<char> cart;                            // cart chunk
    std::vector<char> cues;                            // SF_CUES_VAR(count)
    bool hasInstrument = false;
    SF_INSTRUMENT instrument{};
    std::vector<int> channelMap;
    bool hasLoopInfo = false;  // libsndfile reads loop info but cannot write it
};

struct AudioFile {
    SF_INFO info{};
    int bitsPerSample = 0;       // as the plug-in is told: 16 only for 16-bit samples
    Metadata metadata;
    std::vector<int16_t> frames;  // interleaved, filled by ReadSamples
};

// Opens INPUT and reads its format and metadata, not yet its samples. On failure
// returns false with the reason in `error`. The handle stays open in `*handle`.
bool OpenAudio(const std::string& path, AudioFile& file, SNDFILE** handle, std::string& error);

// Refuses a file that holds less audio than its header promises, which
// libsndfile would otherwise hand over cut short without a word.
bool HoldsWhatItPromises(SNDFILE* handle, std::string& error);

// True for a mono 16-bit PCM file that can be read a second time: the plug-in's
// buffer is then the only copy of its samples, and the result is compared with
// a fresh read once it is written. FLAC calls its samples 16-bit PCM too, but
// they are decoded, not stored, so it is read whole.
bool CanStream(const AudioFile& file);

// Reads every frame of a 16-bit file. A file that holds less than its header
// promises is refused rather than repaired short.
bool ReadSamples(SNDFILE* handle, AudioFile& file, std::string& error);

class TempFile;
class Flusher;

// The new OUTPUT while it is being written: frames go to a temporary file in
// OUTPUT's folder as they are produced, with writeback started along the way
// and a second thread flushing what has gone out, so that the flush before the
// rename has little left to wait for.
// Nothing is visible at OUTPUT until Commit; a writer destroyed uncommitted
// removes its temporary file.
class AudioWriter {
public:
    AudioWriter();
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Creates the temporary file in `file`'s container and sample format and puts
    // its metadata in place; warnings about metadata that cannot be carried are
    // appended to `warnings`. The file is to receive `file.info.frames` frames.
    bool Open(const std::string& outputPath, const AudioFile& file, std::vector<std::string>& warnings,
              std::string& error);
    // Appends `count` interleaved frames.
    bool Write(const int16_t* frames, sf_count_t count, std::string& error);
    // Completes the file, flushes it and its folder to disk and renames it over
    // OUTPUT. Refuses a file that did not get all its frames. `keepGoing` is asked
    // just before the rename; when it says no, the temporary file is removed,
    // nothing changes and `error` is left empty.
    bool Commit(bool (*keepGoing)(), std::string& error);
    // Whether a Write has failed.
    bool Failed() const { return failed_; }

private:
    std::unique_ptr<TempFile> temp_;
    std::unique_ptr<Flusher> flusher_;  // after temp_: stopped before the file closes
    SNDFILE* out_ = nullptr;
    sf_count_t expected_ = 0;
    sf_count_t written_ = 0;
    sf_count_t unsubmitted_ = 0;  // frames written since writeback was last started
    int channels_ = 1;
    bool failed_ = false;
};

// Writes `file` in its own container and sample format to a temporary file in
// OUTPUT's folder, flushes it to disk and renames it over OUTPUT, so OUTPUT is
// either its old self or the complete new file. `keepGoing` is asked just before
// the rename; when it says no, the temporary file is removed and nothing changes.
// Warnings about metadata that cannot be carried are appended to `warnings`.
bool WriteAudioAtomically(const std::string& outputPath, const AudioFile& file, bool (*keepGoing)(),
                          std::vector<std::string>& warnings, std::string& error);

// Replaces `path` with `text` by the same temporary-file-and-rename route.
bool WriteTextAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace pluvex
