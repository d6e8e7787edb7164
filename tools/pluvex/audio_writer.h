// The new OUTPUT while it is being written: frames go, as they are produced, to
// an atomic file in OUTPUT's container and sample format, with its metadata.
// Nothing is visible at OUTPUT until the file is renamed into place, and it is
// renamed only once Finish has read it back and found exactly what was written:
// some encoders drop a failed write without a word.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "audio_file.h"
#include "sample_checksum.h"

namespace pluvex {

class AudioWriter {
public:
    AudioWriter();
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Creates the temporary file beside `target` (a resolved OUTPUT) in `file`'s
    // container and sample format and puts its metadata in place; warnings about
    // metadata that cannot be carried are appended to `warnings`. The file is to
    // receive `file.info.frames` frames.
    bool Open(const std::string& target, const AudioFile& file, std::vector<std::string>& warnings,
              std::string& error);
    // Appends `count` interleaved frames.
    bool Write(const int16_t* frames, sf_count_t count, std::string& error);
    // Completes the file, proves it (format, frame count and every sample, read
    // back) and flushes it to disk. `keepGoing` is asked along the way; when it
    // says no, false is returned with `error` empty.
    bool Finish(bool (*keepGoing)(), std::string& error);
    // Whether a Write has failed.
    bool Failed() const { return failed_; }
    // The finished file, for the rename.
    AtomicFile* File() { return file_.get(); }

private:
    friend bool WriteAudio(AudioWriter&, const std::string&, const AudioFile&, bool (*)(), std::vector<std::string>&,
                           std::string&);
    bool Create(const std::string& target, const AudioFile& file, std::string& error);
    bool StartEncoder(const Metadata& metadata, std::vector<std::string>& warnings, std::string& error);
    bool StopEncoder(std::string& error);
    // Encodes the whole of `file` in a child process, for an encoder that may crash.
    bool WriteInChild(const AudioFile& file, bool (*keepGoing)(), std::vector<std::string>& warnings,
                      std::string& error);
    // Checks the frame count, reads the file back and flushes it.
    bool Prove(bool (*keepGoing)(), std::string& error);
    bool Verify(bool (*keepGoing)(), std::string& error) const;

    std::unique_ptr<AtomicFile> file_;
    SNDFILE* out_ = nullptr;
    SF_INFO info_{};
    sf_count_t written_ = 0;
    SampleChecksum checksum_;
    bool failed_ = false;
};

// Writes the whole of `file` through an AudioWriter and finishes it; the caller
// renames `writer.File()` into place.
bool WriteAudio(AudioWriter& writer, const std::string& target, const AudioFile& file, bool (*keepGoing)(),
                std::vector<std::string>& warnings, std::string& error);

}  // namespace pluvex
