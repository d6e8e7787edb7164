// Reading and writing the host's audio files through libsndfile: the samples of
// a 16-bit file, exactly as stored, and the metadata libsndfile can carry over.
#pragma once

#include <sndfile.h>

#include <cstdint>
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

// Reads every frame of a 16-bit file. A file that holds less than its header
// promises is refused rather than repaired short.
bool ReadSamples(SNDFILE* handle, AudioFile& file, std::string& error);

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
