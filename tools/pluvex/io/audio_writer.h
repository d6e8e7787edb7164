// The new OUTPUT while it is being written: frames go, as they are produced, to
// an atomic file in OUTPUT's container and sample format, with its metadata.
// Nothing is visible at OUTPUT until the file is renamed into place, and it is
// renamed only once Finish has read it back and found exactly what was written:
// some encoders drop a failed write without a word. libsndfile writes through
// pluvex's own calls, so that a write the system refuses is reported with the
// system's reason (a full disk, a file-size limit), whatever the encoder makes
// of it; and every encoder is closed on every path, so that none leaves a
// temporary file of its own behind.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "io/atomic_file.h"
#include "io/audio_file.h"
#include "io/descriptor.h"
#include "io/sample_checksum.h"
#include "io/sndfile_handle.h"
#include "io/scratch_folder.h"
#include "io/spool_file.h"

namespace pluvex {

// How the samples are handed over: as libsndfile's 16-bit shorts, its 32-bit
// left-aligned ints, or floats and doubles.
enum class SampleKind { kShort, kInt, kFloat, kDouble };

class AudioWriter {
public:
    AudioWriter();
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Creates the temporary file beside `target` (a resolved OUTPUT) in `file`'s
    // container and sample format and puts its metadata in place; warnings about
    // metadata that cannot be carried are appended to `warnings`, now or by
    // Finish. The file is to receive `file.info.frames` frames.
    Failure Open(const std::string& target, const AudioFile& file, std::vector<std::string>& warnings,
                 SampleKind kind = SampleKind::kShort);
    // The same for standard output: nothing to rename. A regular file there
    // (checked by CheckStandardOutput) is emptied first, as `>` would have, and
    // written in place; anything else (a pipe) gets the stream from a spool
    // file once it is whole and proved.
    Failure OpenStandardOutput(const AudioFile& file, std::vector<std::string>& warnings,
                               SampleKind kind = SampleKind::kShort);
    // Appends `count` interleaved frames, of the kind the writer was opened for.
    Failure Write(const int16_t* frames, sf_count_t count);
    Failure Write(const int32_t* frames, sf_count_t count);
    Failure Write(const float* frames, sf_count_t count);
    Failure Write(const double* frames, sf_count_t count);
    // Completes the file, proves it (format, frame count and every sample, read
    // back; on standard output, from the spool or a regular file pluvex may
    // read) and flushes it to disk, or copies the spool out. `keepGoing` is
    // asked along the way; when it says no, Finish stops as "cancelled".
    Failure Finish(bool (*keepGoing)());
    // The finished file, for the rename; null for standard output.
    AtomicFile* File() { return file_.get(); }

    // In a process StartedAsEncoder: takes the order and the frames an
    // AudioWriter's SpawnChild sends, and encodes them; the exit status.
    static int ServeEncoder();

    // Where libsndfile's writes go when they go through pluvex's calls: the
    // descriptor, and the errno of the first write the system refused.
    struct Sink {
        int fd = -1;
        int failed = 0;
    };

private:
    Failure StartEncoder(int fd, const Metadata& metadata, std::vector<std::string>& warnings);
    Failure StopEncoder();
    std::string WriteFailure() const;
    Failure StartChild(int fd, const Metadata& metadata);
    Failure SpawnChild(int fd, const Metadata& metadata, Pipe& frames, Pipe& answers);
    // The child's work: frames from `frames` encoded into `fd`, its warnings
    // and error said on `answers`; the child's exit status.
    int Encode(int fd, int frames, int answers, const Metadata& metadata);
    Failure StopChild(bool (*keepGoing)());
    Failure Verify(const std::string& path, bool (*keepGoing)()) const;
    std::string ReadBackFailure() const;
    template <typename Sample>
    Failure WriteSamples(const Sample* frames, sf_count_t count);
    template <typename Sample>
    bool ReadBack(SNDFILE* in, SampleChecksum& checksum, bool (*keepGoing)(), sf_count_t& got) const;

    std::unique_ptr<AtomicFile> file_;
    SndfileHandle out_;
    Sink sink_;
    SF_INFO info_{};
    SampleKind kind_ = SampleKind::kShort;
    sf_count_t written_ = 0;
    SampleChecksum checksum_;
    // An encoder that may crash runs in a child process, fed through a pipe.
    pid_t child_ = -1;
    Descriptor toChild_;
    Descriptor fromChild_;
    // The child encoder's TMPDIR, removed once it is done with.
    std::unique_ptr<ScratchFolder> scratch_;
    bool scratchFull_ = false;
    std::unique_ptr<SpoolFile> spool_;  // standard output, when it is not a regular file
    std::vector<std::string>* warnings_ = nullptr;
    Metadata metadata_;  // as handed to libsndfile, to be read back
};

// Makes every child encoder (the ALAC encoder runs in one, where its crash is
// a failed write) a fresh start of `program`, this program's own executable,
// whose main hands over to AudioWriter::ServeEncoder when StartedAsEncoder
// says so; a program with threads of its own that may be writing must, since a
// forked child inherits the locks they hold. Without it (or when `program`
// cannot be run) the process forks.
void StartEncodersAs(const char* program);
bool StartedAsEncoder(int argc, char** argv);

// Refuses, before any work, standard output as OUTPUT when it is a terminal.
Failure CanWriteToStandardOutput();

}  // namespace pluvex
