#include "io/container_scan.h"

#include "io/byte_window.h"
#include "io/flac_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

namespace pluvex {

namespace {

// A name from the file as it may appear in a message: one line of plain text.
std::string Printable(const char* bytes, size_t n) {
    std::string name(bytes, n);
    for (char& c : name)
        if (c < 0x20 || c > 0x7E) c = '?';
    return name;
}

std::string Tag(const unsigned char* id) {
    std::string name = Printable(reinterpret_cast<const char*>(id), 4);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The bytes of a chunk id as a writer would choose them: plain text, not
// starting with a space. Samples seldom look like that four bytes in a row.
bool PlausibleId(const unsigned char* id) {
    if (id[0] == ' ') return false;
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// W64 names its chunks with 16 bytes: four letters and a fixed tail, except
// for riff and list, whose tails are their own, and two of Sony's GUIDs.
constexpr unsigned char kW64Tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64RiffTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kW64ListTail[12] = {0x2F, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kW64Marker[16] = {0x56, 0x62, 0xF7, 0xAB, 0x2D, 0x39, 0xD2, 0x11,
                                          0x86, 0xC7, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64Summary[16] = {0xBC, 0x94, 0x5F, 0x92, 0x5A, 0x52, 0xD2, 0x11,
                                           0x86, 0xDC, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// The name of a W64 chunk, empty for 16 bytes that are no known kind of name.
std::string W64Name(const unsigned char* guid) {
    if (std::memcmp(guid, kW64Marker, 16) == 0) return "marker";
    if (std::memcmp(guid, kW64Summary, 16) == 0) return "summarylist";
    const bool named = std::memcmp(guid + 4, kW64Tail, 12) == 0 || std::memcmp(guid + 4, kW64RiffTail, 12) == 0 ||
                       std::memcmp(guid + 4, kW64ListTail, 12) == 0;
    return named && PlausibleId(guid) ? Tag(guid) : std::string();
}

// How a container lays out its chunks: an id, a size, a body, padding.
struct Grammar {
    size_t idBytes;
    size_t sizeBytes;
    bool bigEndian;
    bool sizeCountsHeader;  // W64: the size includes the id and the size field
    uint64_t align;         // chunks start at multiples of this from the file's start
    size_t header() const { return idBytes + sizeBytes; }
};
constexpr Grammar kRiff{4, 4, false, false, 2};
constexpr Grammar kRifx{4, 4, true, false, 2};
constexpr Grammar kIff{4, 4, true, false, 2};  // AIFF and 8SVX
constexpr Grammar kW64{16, 8, false, true, 8};
constexpr Grammar kCaf{4, 8, true, false, 1};

struct ChunkHeader {
    unsigned char id[16];
    uint64_t body = 0, size = 0;  // where the body starts and how long it claims to be
};

bool ReadChunk(ByteWindow& in, const Grammar& grammar, uint64_t at, ChunkHeader& chunk) {
    uint64_t size = 0;
    if (!in.Get(at, chunk.id, grammar.idBytes) ||
        !in.Uint(at + grammar.idBytes, grammar.sizeBytes, grammar.bigEndian, size))
        return false;
    if (grammar.sizeCountsHeader) {
        if (size < grammar.header()) return false;
        size -= grammar.header();
    }
    chunk.body = at + grammar.header();
    chunk.size = size;
    return true;
}

bool PlausibleChunk(const Grammar& grammar, const unsigned char* id) {
    return grammar.idBytes == 16 ? !W64Name(id).empty() : PlausibleId(id);
}

// Where the next chunk starts after one whose body ends at `end`: past the
// padding, unless the file ends inside it (a last pad byte left out) or a
// writer left the pad byte out and the next chunk starts right away.
uint64_t NextChunk(ByteWindow& in, const Grammar& grammar, uint64_t end) {
    const uint64_t padded = end + (grammar.align - end % grammar.align) % grammar.align;
    if (padded > in.size()) return end;
    unsigned char id[16];
    if (padded != end && grammar.idBytes == 4 && in.Get(end, id, 4) && PlausibleId(id) &&
        !(in.Get(padded, id, 4) && PlausibleId(id)))
        return end;
    return padded;
}

// What follows the promised samples, from `at`: nothing, a chain of chunks
// that ends exactly at the end of the file, or bytes that are no such chain.
// A chain that runs past the bytes of a stream's start is unseen. The
// trailing ID3 v1 tag some taggers append counts as a chunk.
enum class Tail { kChunks, kForeign, kUnseen };

// The 128-byte ID3 v1 tag that some taggers append to any file.
bool Id3v1At(ByteWindow& in, uint64_t at) {
    char tag[3];
    return in.size() - at == 128 && in.Get(at, tag, 3) && std::memcmp(tag, "TAG", 3) == 0;
}

Tail WalkTail(ByteWindow& in, const Grammar* grammar, uint64_t at, bool wholeFile) {
    for (;;) {
        if (at == in.size() || Id3v1At(in, at)) return Tail::kChunks;
        const uint64_t left = in.size() - at;
        // libsndfile ends its CAF files on an even length with a NUL of its own.
        uint64_t pad = 1;
        if (grammar != nullptr && left == 1 && at % 2 == 1 && wholeFile && in.Le(at, 1, pad) && pad == 0)
            return Tail::kChunks;
        if (grammar == nullptr) return Tail::kForeign;
        if (left < grammar->header()) return wholeFile ? Tail::kForeign : Tail::kUnseen;
        ChunkHeader chunk;
        if (!ReadChunk(in, *grammar, at, chunk) || !PlausibleChunk(*grammar, chunk.id)) return Tail::kForeign;
        if (chunk.size > in.size() - chunk.body) return wholeFile ? Tail::kForeign : Tail::kUnseen;
        at = NextChunk(in, *grammar, chunk.body + chunk.size);
    }
}

// Records where the samples are: `promise` bytes from `first`, followed by
// chunks of `grammar` (none: the samples must end the file). Returns whether
// the bytes after them are chunks worth walking on.
bool PlaceSamples(ByteWindow& in, const Grammar* grammar, uint64_t first, uint64_t promise, bool wholeFile,
                  ContainerScan& scan) {
    AudioExtent& audio = scan.audio;
    audio.promised = true;
    audio.offset = first;
    audio.promise = promise;
    const uint64_t size = in.size();
    const uint64_t held = first < size ? size - first : 0;
    audio.held = held;
    if (promise >= held) {
        // Reaching to the end or past it: the rest of the file is samples.
        audio.roomKnown = wholeFile || promise == held;
        audio.room = held;
        return false;
    }
    const uint64_t end = first + promise;
    switch (WalkTail(in, grammar, grammar != nullptr ? NextChunk(in, *grammar, end) : end, wholeFile)) {
        case Tail::kChunks:
            audio.roomKnown = true;
            audio.room = promise;
            return true;
        case Tail::kForeign:
            audio.roomKnown = true;
            audio.room = held;
            return false;
        case Tail::kUnseen: break;
    }
    return true;
}

// The samples run to the end of the file, as libsndfile reads them, unless
// chunks of `grammar` end the file: then the room ends where they start. They
// are looked for in the last stretch of the file only, as tags and lists are
// small beside the audio.
void OpenSamples(ByteWindow& in, const Grammar* grammar, uint64_t first, ContainerScan& scan) {
    AudioExtent& audio = scan.audio;
    audio.promised = false;
    audio.offset = first;
    audio.roomKnown = true;
    audio.held = audio.room = first < in.size() ? in.size() - first : 0;
    if (grammar == nullptr || !audio.wholeFile) return;
    constexpr uint64_t kReach = uint64_t{1} << 20;
    const uint64_t from = std::max(first, in.size() - std::min(in.size(), kReach));
    for (uint64_t at = from + (grammar->align - from % grammar->align) % grammar->align;
         at + grammar->header() <= in.size(); at += grammar->align) {
        ChunkHeader chunk;
        if (!ReadChunk(in, *grammar, at, chunk) || !PlausibleChunk(*grammar, chunk.id) ||
            chunk.size > in.size() - chunk.body)
            continue;
        if (WalkTail(in, grammar, at, true) == Tail::kChunks) {
            audio.room = at - first;
            return;
        }
    }
}

// A chunk before the samples that claims more than the file holds.
void NoteCut(ByteWindow& in, ContainerScan& scan, const std::string& id, uint64_t body, uint64_t size) {
    if (scan.audio.dataChunks == 0 && scan.audio.wholeFile && size > in.size() - std::min(body, in.size()) &&
        scan.audio.cutChunk.empty())
        scan.audio.cutChunk = id;
}

// A file that ends inside a chunk's header before the samples, at `at`.
void NoteCutHeader(ByteWindow& in, ContainerScan& scan, const Grammar& grammar, uint64_t at) {
    if (at >= in.size() || at + grammar.header() <= in.size() || scan.audio.dataChunks > 0 || !scan.audio.wholeFile ||
        !scan.audio.cutChunk.empty())
        return;
    unsigned char id[4];
    scan.audio.cutChunk = in.Get(at, id, 4) ? Tag(id) : "?";
}

std::string Number(uint64_t n) { return std::to_string(n); }

// The frame of `channels` samples of `bits` each, as PCM stores them, or a
// conflict when the header's own frame size (`stated`, 0: none) disagrees.
void NoteFrame(ContainerScan& scan, const char* chunk, uint64_t channels, uint64_t bits, uint64_t stated) {
    if (channels == 0 || bits == 0) return;  // libsndfile names that itself
    const uint64_t frame = channels * ((bits + 7) / 8);
    if (stated != 0 && stated != frame) {
        if (scan.audio.conflict.empty())
            scan.audio.conflict = std::string("its ") + chunk + " chunk gives " + Number(channels) + " channel" +
                                  (channels == 1 ? "" : "s") + " of " + Number(bits) + "-bit samples, and " +
                                  Number(stated) + "-byte frames";
        return;
    }
    scan.audio.frameBytes = frame;
}

void AddChunk(ContainerScan& scan, const std::string& id, uint64_t body, uint64_t size) {
    if (scan.chunks.size() < ContainerScan::kChunksKept)
        scan.chunks.push_back({id, body, size, scan.audio.dataChunks > 0});
    else
        ++scan.moreChunks;
}

// A text of `size` bytes at `at`, up to its first NUL.
void AddText(ByteWindow& in, ContainerScan& scan, const std::string& key, uint64_t at, uint64_t size) {
    if (scan.texts.size() >= ContainerScan::kTextsKept) {
        ++scan.moreTexts;
        return;
    }
    Text text{key, {}, false};
    size = std::min(size, in.size() - std::min(at, in.size()));
    char piece[4096];
    for (uint64_t done = 0; done < size;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, size - done));
        if (!in.Get(at + done, piece, n)) break;
        const char* nul = static_cast<const char*>(std::memchr(piece, '\0', n));
        const size_t take = nul != nullptr ? static_cast<size_t>(nul - piece) : n;
        if (text.text.size() + take > ContainerScan::kTextBytesKept) {
            text.cut = true;
            break;
        }
        text.text.append(piece, take);
        if (nul != nullptr) break;
        done += n;
    }
    scan.texts.push_back(std::move(text));
}

// INFO fields are chunks of their own inside the list.
void ScanInfo(ByteWindow& in, const Grammar& grammar, uint64_t at, uint64_t end, ContainerScan& scan) {
    while (at + grammar.header() <= end) {
        ChunkHeader field;
        if (!ReadChunk(in, grammar, at, field)) break;
        AddText(in, scan, Tag(field.id), field.body, std::min(field.size, end - field.body));
        if (field.size >= end - field.body) break;
        at = field.body + field.size + (field.size & 1);
    }
}

// The coding history follows 602 bytes of fixed fields.
uint64_t CodingHistoryBytes(ByteWindow& in, uint64_t body, uint64_t size) {
    constexpr uint64_t kFixed = 602;
    const uint64_t end = std::min(body + size, in.size());
    uint64_t text = body + kFixed;  // just past the last byte that is not NUL
    unsigned char piece[4096];
    for (uint64_t from = body + kFixed; from < end;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, end - from));
        if (!in.Get(from, piece, n)) break;
        for (size_t k = 0; k < n; ++k)
            if (piece[k] != 0) text = from + k + 1;
        from += n;
    }
    return text - body - kFixed;
}

// The chunks from `at` to the end of what `in` holds, in order: an ID3v1 tag
// where a chunk would start, or a header that cannot be read, ends the walk
// (`unreadable` gets where). `visit(chunk, id, size)` takes each, may change
// the id and size a cut inside it is noted by (and the walk goes on by), and
// says whether the walk goes on past it.
template <typename Visit, typename Unreadable>
void WalkChunks(ByteWindow& in, ContainerScan& scan, const Grammar& grammar, uint64_t at, Visit visit,
                Unreadable unreadable) {
    for (; at + grammar.header() <= in.size();) {
        if (Id3v1At(in, at)) {
            AddChunk(scan, "TAG", at, 128);
            break;
        }
        ChunkHeader chunk;
        if (!ReadChunk(in, grammar, at, chunk)) {
            unreadable(at);
            break;
        }
        std::string id;
        uint64_t size = chunk.size;
        if (!visit(chunk, id, size)) break;
        NoteCut(in, scan, id, chunk.body, size);
        if (size >= in.size() - chunk.body) break;  // the last chunk, or one that claims past the end
        at = NextChunk(in, grammar, chunk.body + size);
    }
    NoteCutHeader(in, scan, grammar, at);
}

template <typename Visit>
void WalkChunks(ByteWindow& in, ContainerScan& scan, const Grammar& grammar, uint64_t at, Visit visit) {
    WalkChunks(in, scan, grammar, at, visit, [](uint64_t) {});
}

// A WAVE format chunk's frame, for the formats whose frames are all alike:
// PCM, float, A-law and u-law, plain or as the extensible format's subformat.
void ScanWaveFormat(ByteWindow& in, ContainerScan& scan, uint64_t body, uint64_t size, bool bigEndian) {
    uint64_t tag = 0, channels = 0, align = 0, bits = 0;
    if (size < 16 || !in.Uint(body, 2, bigEndian, tag) || !in.Uint(body + 2, 2, bigEndian, channels) ||
        !in.Uint(body + 12, 2, bigEndian, align) || !in.Uint(body + 14, 2, bigEndian, bits))
        return;
    if (tag == 0xFFFE && (size < 40 || !in.Uint(body + 24, 2, bigEndian, tag))) return;
    if (tag == 1 || tag == 3 || tag == 6 || tag == 7) NoteFrame(scan, "fmt", channels, bits, align);
}

void ScanRiff(ByteWindow& in, ContainerScan& scan, bool bigEndian, bool rf64, bool wholeFile) {
    const Grammar& grammar = bigEndian ? kRifx : kRiff;
    auto field = [&](uint64_t at, size_t n, uint64_t& v) { return in.Uint(at, n, bigEndian, v); };
    uint64_t ds64Data = 0;
    bool hasDs64 = false;
    WalkChunks(in, scan, grammar, 12, [&](const ChunkHeader& chunk, std::string& id, uint64_t& size) {
        const std::string name = Tag(chunk.id);
        const uint64_t body = chunk.body;
        uint64_t value = 0;
        id = name;
        if (name == "LIST") {
            unsigned char type[4];
            if (size >= 4 && in.Get(body, type, 4)) {
                id += " " + Tag(type);
                if (Tag(type) == "INFO") ScanInfo(in, grammar, body + 4, std::min(body + size, in.size()), scan);
            }
        } else if (name == "ds64" && rf64 && in.Le(body + 8, 8, value)) {
            hasDs64 = true;
            ds64Data = value;
        } else if (name == "fmt") {
            ++scan.formatChunks;
            if (scan.audio.dataChunks > 0) scan.dataBeforeFormat = true;
            if (field(body + 4, 4, value)) {
                scan.hasRate = true;
                scan.sampleRate = static_cast<double>(value);
            }
            ScanWaveFormat(in, scan, body, size, bigEndian);
        } else if (name == "bext") {
            scan.codingHistoryBytes = CodingHistoryBytes(in, body, size);
        } else if (name == "cue" && field(body, 4, value)) {
            constexpr uint64_t kPoint = 24;
            const uint64_t room =
                size >= 4 ? (std::min(body + size, in.size()) - std::min(body + 4, in.size())) / kPoint : 0;
            scan.cuePoints += std::min(value, room);
        } else if (name == "smpl" && field(body + 28, 4, value)) {
            constexpr uint64_t kHeader = 36, kLoop = 24;
            const uint64_t end = std::min(body + size, in.size());
            const uint64_t room = end > body + kHeader ? (end - body - kHeader) / kLoop : 0;
            scan.loops += std::min(value, room);
        }
        if (rf64 && (size & 1) != 0 && scan.audio.dataChunks == 0 && scan.oddChunkBeforeData.empty() && name != "data")
            scan.oddChunkBeforeData = name;
        AddChunk(scan, id, body, size);
        if (name == "data") {
            if (++scan.audio.dataChunks > 1) {
                if (size >= in.size() - body) return false;
            } else if (rf64 && hasDs64 && size == 0xFFFFFFFF) {
                size = ds64Data;
                if (!PlaceSamples(in, &grammar, body, size, wholeFile, scan)) return false;
            } else if (!rf64 && size == 0xFFFFFFFF) {
                // Left open by a writer that could not seek back: libsndfile
                // reads to the end, as the other readers do.
                OpenSamples(in, &grammar, body, scan);
                return false;
            } else if (!PlaceSamples(in, &grammar, body, size, wholeFile, scan)) {
                return false;
            }
        }
        return true;
    });
}

void ScanW64(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    // A data chunk whose size does not even cover its header: libsndfile
    // reads the samples to the end of the file.
    auto unreadable = [&](uint64_t at) {
        unsigned char id[16];
        uint64_t size = 0;
        if (in.Get(at, id, 16) && W64Name(id) == "data" && in.Le(at + 16, 8, size) && ++scan.audio.dataChunks == 1)
            OpenSamples(in, &kW64, at + kW64.header(), scan);
    };
    WalkChunks(in, scan, kW64, 40, [&](const ChunkHeader& chunk, std::string& id, uint64_t&) {
        std::string name = W64Name(chunk.id);
        uint64_t value = 0;
        if (name == "fmt") {
            ++scan.formatChunks;
            if (scan.audio.dataChunks > 0) scan.dataBeforeFormat = true;
            if (in.Le(chunk.body + 4, 4, value)) {
                scan.hasRate = true;
                scan.sampleRate = static_cast<double>(value);
            }
            ScanWaveFormat(in, scan, chunk.body, chunk.size, false);
        }
        if (name.empty()) {
            static const char kHex[] = "0123456789abcdef";
            for (unsigned char c : chunk.id) name += std::string{kHex[c >> 4], kHex[c & 15]};
        }
        AddChunk(scan, name, chunk.body, chunk.size);
        id = name;
        return !(name == "data" && ++scan.audio.dataChunks == 1 &&
                 !PlaceSamples(in, &kW64, chunk.body, chunk.size, wholeFile, scan));
    }, unreadable);
}

// An 80-bit IEEE 754 extended value, big-endian.
double Extended(const unsigned char* b) {
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    uint64_t mantissa = 0;
    for (int k = 0; k < 8; ++k) mantissa = (mantissa << 8) | b[2 + k];
    if (exponent == 0x7FFF) return HUGE_VAL;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return (b[0] & 0x80) != 0 ? -value : value;
}

// IFF 8SVX and 16SV: the samples are the BODY chunk, one or two bytes each,
// stereo where the CHAN chunk says so (6), uncompressed where the voice
// header says so.
void ScanSvx(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    unsigned char form[4];
    const uint64_t width = in.Get(8, form, 4) && std::memcmp(form, "16SV", 4) == 0 ? 2 : 1;
    uint64_t channels = 1;
    bool plain = false;
    WalkChunks(in, scan, kIff, 12, [&](const ChunkHeader& chunk, std::string& id, uint64_t&) {
        const std::string name = Tag(chunk.id);
        uint64_t value = 0;
        if (name == "VHDR" && in.Be(chunk.body + 15, 1, value)) plain = value == 0;
        if (name == "CHAN" && in.Be(chunk.body, 4, value) && value == 6) channels = 2;
        AddChunk(scan, name, chunk.body, chunk.size);
        id = name;
        if (name == "BODY" && ++scan.audio.dataChunks == 1) {
            if (plain) scan.audio.frameBytes = width * channels;
            if (!PlaceSamples(in, &kIff, chunk.body, chunk.size, wholeFile, scan)) return false;
        }
        return true;
    });
}

// NIST SPHERE: a text header whose size is its second line, with one
// "name -type value" field a line; the samples follow it and end the file.
void ScanNist(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    char text[ByteWindow::kWindow];
    const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof text, in.size()));
    if (!in.Get(0, text, n)) return;
    const std::string header(text, n);
    auto number = [&](const std::string& name, uint64_t& value) {
        const size_t at = header.find("\n" + name + " -i ");
        if (at == std::string::npos) return false;
        value = 0;
        size_t k = at + name.size() + 5;
        if (k >= header.size() || header[k] < '0' || header[k] > '9') return false;
        for (; k < header.size() && header[k] >= '0' && header[k] <= '9'; ++k) {
            if (value > (~uint64_t{0} - 9) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(header[k] - '0');
        }
        return true;
    };
    uint64_t rate = 0;
    if (number("sample_rate", rate)) {
        scan.hasRate = true;
        scan.sampleRate = static_cast<double>(rate);
    }
    uint64_t headerBytes = 0, frames = 0, channels = 1, width = 0;
    const size_t coding = header.find("\nsample_coding -s");
    const bool pcm = coding == std::string::npos || header.find(" pcm", coding) == header.find(' ', coding + 16);
    size_t k = 8;
    while (k < header.size() && header[k] == ' ') ++k;
    for (; k < header.size() && header[k] >= '0' && header[k] <= '9' && headerBytes < (1u << 30); ++k)
        headerBytes = headerBytes * 10 + static_cast<uint64_t>(header[k] - '0');
    if (!pcm || !number("sample_count", frames) || !number("sample_n_bytes", width)) return;
    number("channel_count", channels);
    if (channels == 0 || width == 0) return;
    const uint64_t frameBytes = channels * width;  // each below 2^64 / 10, their product may not be
    if (channels > ~uint64_t{0} / width || frames > ~uint64_t{0} / frameBytes) return;
    scan.audio.dataChunks = 1;
    scan.audio.frameBytes = frameBytes;
    PlaceSamples(in, nullptr, headerBytes, frames * frameBytes, wholeFile, scan);
}

// Creative Voice: blocks of a type byte and a 24-bit length after a header
// whose size is at byte 20; the sound blocks carry a few bytes of parameters.
// libsndfile takes everything from the first sample to the terminator (a
// last byte 0) for samples, so only the terminator may follow the first sound
// block; further sound blocks are counted.
void ScanVoc(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    uint64_t at = 0;
    if (!in.Le(20, 2, at)) return;
    while (at < in.size()) {
        uint64_t type = 0, size = 0;
        if (!in.Le(at, 1, type) || type == 0 || !in.Le(at + 1, 3, size)) break;
        const uint64_t parameters = type == 1 ? 2 : type == 9 ? 12 : 0;
        if ((type == 1 || type == 2 || type == 9) && size >= parameters && ++scan.audio.dataChunks == 1) {
            // The codec says how the samples are stored, and for a type 9
            // block so do its sample size and channel count: 8-bit unsigned
            // (0), 16-bit signed (4), A-law (6), u-law (7).
            uint64_t codec = 0, bits = 8, channels = 1;
            const bool read = type == 1 ? in.Le(at + 5, 1, codec)
                                        : type != 9 || (in.Le(at + 8, 1, bits) && in.Le(at + 9, 1, channels) &&
                                                        in.Le(at + 10, 2, codec));
            const uint64_t expected = codec == 4 ? 16 : 8;
            if (read && type != 2 && (codec == 0 || codec == 4 || codec == 6 || codec == 7)) {
                if (bits != expected && scan.audio.conflict.empty())
                    scan.audio.conflict = "its sound block gives codec " + Number(codec) + " (" + Number(expected) +
                                          "-bit samples) and " + Number(bits) + "-bit samples";
                else
                    scan.audio.frameBytes = channels * expected / 8;
            } else if (read && type != 2 && scan.audio.conflict.empty()) {
                scan.audio.conflict = "its sound block gives codec " + Number(codec) + ", which is no PCM codec";
            }
            const uint64_t first = at + 4 + parameters, end = first + (size - parameters);
            uint64_t next = 1;
            const bool terminated = end + 1 == in.size() && in.Le(end, 1, next) && next == 0;
            PlaceSamples(in, nullptr, first, size - parameters, wholeFile, scan);
            if (terminated) scan.audio.room = scan.audio.promise;
        }
        if (size >= in.size() - at - 4) break;
        at += 4 + size;
    }
}

// The bytes of an AIFF or AIFC sample in `compression`, where every frame is
// the same; 0 for a codec.
uint64_t AiffSampleBytes(const unsigned char* compression, uint64_t bits) {
    auto is = [&](const char* type) { return std::memcmp(compression, type, 4) == 0; };
    if (is("NONE") || is("twos") || is("sowt")) return (bits + 7) / 8;
    if (is("raw ") || is("alaw") || is("ulaw") || is("ALAW") || is("ULAW")) return 1;
    if (is("in24")) return 3;
    if (is("in32") || is("fl32") || is("FL32")) return 4;
    if (is("fl64") || is("FL64")) return 8;
    return 0;
}

void ScanAiff(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    unsigned char form[4];
    const bool aifc = in.Get(8, form, 4) && std::memcmp(form, "AIFC", 4) == 0;
    uint64_t frames = 0, frameBytes = 0;
    bool counted = false;
    WalkChunks(in, scan, kIff, 12, [&](const ChunkHeader& chunk, std::string& id, uint64_t&) {
        const std::string name = Tag(chunk.id);
        const uint64_t body = chunk.body, size = chunk.size;
        id = name;
        unsigned char rate[10];
        uint64_t channels = 0, bits = 0;
        if (name == "COMM") {
            ++scan.formatChunks;
            if (scan.audio.dataChunks > 0) scan.dataBeforeFormat = true;
            if (in.Get(body + 8, rate, sizeof rate)) {
                scan.hasRate = true;
                scan.sampleRate = Extended(rate);
            }
            unsigned char compression[4] = {'N', 'O', 'N', 'E'};
            if (in.Be(body, 2, channels) && in.Be(body + 2, 4, frames) && in.Be(body + 6, 2, bits) &&
                (!aifc || (size >= 22 && in.Get(body + 18, compression, 4)))) {
                counted = true;
                frameBytes = channels * AiffSampleBytes(compression, bits);
            }
        } else if (name == "NAME" || name == "AUTH" || name == "(c)" || name == "ANNO") {
            AddText(in, scan, name, body, size);
        } else if (name == "APPL" && size >= 4) {
            AddText(in, scan, name, body + 4, size - 4);
        }
        AddChunk(scan, name, body, size);
        if (name == "SSND" && ++scan.audio.dataChunks == 1) {
            // An offset and a block size come before the samples; the offset
            // skips bytes of padding.
            uint64_t offset = 0;
            std::string& conflict = scan.audio.conflict;
            if (size < 8 || !in.Be(body, 4, offset)) {
                if (conflict.empty())
                    conflict = "its SSND chunk claims " + Number(size) + " bytes, less than its own 8-byte header";
                return false;
            }
            if (offset > size - 8) {
                if (conflict.empty())
                    conflict =
                        "its SSND chunk's offset (" + Number(offset) + ") points past its " + Number(size) + " bytes";
                return false;
            }
            const uint64_t first = body + 8 + offset, promise = size - 8 - offset;
            unsigned char piece[4096];
            for (uint64_t k = body + 8; k < std::min(first, body + 8 + (uint64_t{1} << 20)) && conflict.empty();) {
                const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, first - k));
                if (!in.Get(k, piece, n)) break;
                if (std::any_of(piece, piece + n, [](unsigned char c) { return c != 0; }))
                    conflict = "its SSND chunk's offset skips " + Number(offset) + " bytes that are not padding";
                k += n;
            }
            if (counted && frameBytes != 0) {
                scan.audio.frameBytes = frameBytes;
                if (frames > ~uint64_t{0} / frameBytes || frames * frameBytes != promise) {
                    if (conflict.empty())
                        conflict = "its COMM chunk counts " + Number(frames) + " frames of " + Number(frameBytes) +
                                   " bytes, its SSND chunk holds " + Number(promise) + " bytes";
                }
            }
            if (!PlaceSamples(in, &kIff, first, promise, wholeFile, scan)) return false;
        }
        return true;
    });
}

void ScanCafInfo(ByteWindow& in, uint64_t body, uint64_t end, ContainerScan& scan) {
    // A count, then as many pairs of NUL-terminated key and value.
    uint64_t count = 0;
    if (!in.Be(body, 4, count)) return;
    uint64_t at = body + 4;
    auto span = [&](uint64_t from) {  // bytes up to and with the NUL, or to the end
        char piece[256];
        for (uint64_t k = from; k < end;) {
            const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, end - k));
            if (!in.Get(k, piece, n)) return end - from;
            if (const void* nul = std::memchr(piece, '\0', n))
                return k - from + static_cast<uint64_t>(static_cast<const char*>(nul) - piece) + 1;
            k += n;
        }
        return end - from;
    };
    for (uint64_t k = 0; k < count && at < end; ++k) {
        const uint64_t keyBytes = span(at);
        if (keyBytes > 256) break;  // no key is that long: not an info chunk after all
        char key[256];
        if (!in.Get(at, key, static_cast<size_t>(keyBytes))) break;
        const uint64_t value = at + keyBytes, valueBytes = value < end ? span(value) : 0;
        AddText(in, scan, Printable(key, static_cast<size_t>(keyBytes > 0 ? keyBytes - 1 : 0)), value, valueBytes);
        at = value + valueBytes;
    }
}

void ScanCaf(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    WalkChunks(in, scan, kCaf, 8, [&](const ChunkHeader& chunk, std::string& id, uint64_t&) {
        const std::string name = Tag(chunk.id);
        const uint64_t body = chunk.body, size = chunk.size;
        id = name;
        uint64_t bits = 0;
        if (name == "desc") {
            ++scan.formatChunks;
            if (scan.audio.dataChunks > 0) scan.dataBeforeFormat = true;
            if (in.Be(body, 8, bits)) {
                double rate;
                std::memcpy(&rate, &bits, sizeof rate);
                scan.hasRate = true;
                scan.sampleRate = rate;
            }
            // Linear PCM: one frame a packet, of the stated bytes.
            unsigned char format[4];
            uint64_t packetBytes = 0, packetFrames = 0, channels = 0, width = 0;
            if (in.Get(body + 8, format, 4) && std::memcmp(format, "lpcm", 4) == 0 &&
                in.Be(body + 16, 4, packetBytes) && in.Be(body + 20, 4, packetFrames) &&
                in.Be(body + 24, 4, channels) && in.Be(body + 28, 4, width)) {
                if (packetFrames != 1 && scan.audio.conflict.empty())
                    scan.audio.conflict = "its desc chunk gives " + Number(packetFrames) + " frames a packet for PCM";
                else
                    NoteFrame(scan, "desc", channels, width, packetBytes);
            }
        } else if (name == "info") {
            ScanCafInfo(in, body, std::min(body + size, in.size()), scan);
        }
        AddChunk(scan, name, body, size);
        if (name == "data" && ++scan.audio.dataChunks == 1) {
            // All ones: the data runs to the end of the file. An edit count
            // comes before the samples.
            if (size == ~uint64_t{0}) {
                OpenSamples(in, &kCaf, body + 4, scan);
                return false;
            }
            if (!PlaceSamples(in, &kCaf, body + std::min<uint64_t>(size, 4), size - std::min<uint64_t>(size, 4),
                              wholeFile, scan))
                return false;
        }
        return true;
    });
}

void ScanAu(ByteWindow& in, ContainerScan& scan, bool bigEndian, bool wholeFile) {
    uint64_t offset = 0, size = 0, rate = 0;
    if (!in.Uint(4, 4, bigEndian, offset) || !in.Uint(8, 4, bigEndian, size) || !in.Uint(16, 4, bigEndian, rate))
        return;
    scan.hasRate = true;
    scan.sampleRate = static_cast<double>(rate);
    scan.audio.dataChunks = 1;
    // The encodings of fixed-size samples: u-law, 8, 16, 24, 32-bit, float, double, A-law.
    uint64_t encoding = 0, channels = 0;
    if (in.Uint(12, 4, bigEndian, encoding) && in.Uint(20, 4, bigEndian, channels)) {
        static const struct {
            uint64_t encoding, bytes;
        } kSizes[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {7, 8}, {27, 1}};
        for (const auto& k : kSizes)
            if (k.encoding == encoding && channels < (uint64_t{1} << 32)) scan.audio.frameBytes = k.bytes * channels;
    }
    if (size == 0xFFFFFFFF) return OpenSamples(in, nullptr, offset, scan);  // length left open
    PlaceSamples(in, nullptr, offset, size, wholeFile, scan);
}

void ScanFlacComments(ByteWindow& in, uint64_t body, uint64_t end, ContainerScan& scan) {
    uint64_t vendor = 0, count = 0;
    if (!in.Le(body, 4, vendor) || !in.Le(body + 4 + vendor, 4, count)) return;
    uint64_t at = body + 8 + vendor;
    static const std::string kMapped[] = {"TITLE", "COPYRIGHT", "SOFTWARE", "ARTIST",      "COMMENT",
                                          "DATE",  "ALBUM",     "LICENSE",  "TRACKNUMBER", "GENRE"};
    bool seen[std::size(kMapped)] = {};
    for (uint64_t k = 0; k < count && at + 4 <= end; ++k) {
        uint64_t length = 0;
        if (!in.Le(at, 4, length) || length > end - at - 4) break;
        char name[128];
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, sizeof name));
        if (!in.Get(at + 4, name, take)) break;
        const char* equals = static_cast<const char*>(std::memchr(name, '=', take));
        at += 4 + length;
        if (equals == nullptr) continue;  // not a field at all
        std::string field = Printable(name, static_cast<size_t>(equals - name));
        for (char& c : field) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // libsndfile keeps the first of each name it maps and reads past the rest.
        const auto mapped = std::find(std::begin(kMapped), std::end(kMapped), field);
        if (mapped == std::end(kMapped)) {
            scan.flacTags.Add(field);
        } else if (seen[mapped - std::begin(kMapped)]) {
            scan.flacTags.Add(field + " (all but the first)");
        } else {
            seen[mapped - std::begin(kMapped)] = true;
        }
    }
}

void ScanFlac(ByteWindow& in, ContainerScan& scan, bool wholeFile) {
    uint64_t totalFrames = 0, streamRate = 0, streamChannels = 0, streamBits = 0;
    bool streamInfo = false;
    uint64_t at = 4;
    for (; at + 4 <= in.size();) {
        uint64_t header = 0;
        if (!in.Be(at, 4, header)) break;
        const auto type = static_cast<unsigned>((header >> 24) & 0x7F);
        const uint64_t size = header & 0xFFFFFF, body = at + 4;
        uint64_t rate = 0;
        switch (type) {
            case 0:
                if (in.Be(body + 10, 8, rate)) {
                    streamInfo = true;
                    scan.hasRate = true;
                    streamRate = rate >> 44;
                    streamChannels = ((rate >> 41) & 7) + 1;
                    streamBits = ((rate >> 36) & 31) + 1;
                    scan.sampleRate = static_cast<double>(streamRate);
                    totalFrames = rate & ((uint64_t{1} << 36) - 1);
                }
                break;
            case 2: ++scan.applications; break;
            case 3: ++scan.seekTables; break;
            case 4: ScanFlacComments(in, body, std::min(body + size, in.size()), scan); break;
            case 5: ++scan.cueSheets; break;
            case 6: ++scan.pictures; break;
            default: break;
        }
        at = body + size;
        if ((header & 0x80000000u) != 0) break;  // the last metadata block
    }
    if (!streamInfo || !wholeFile || at >= in.size()) return;
    AudioExtent& audio = scan.audio;
    audio.dataChunks = 1;
    audio.offset = at;
    FlacFrame last;
    uint64_t held = 0;
    if (!FlacFramesHeld(in, at, held, last)) return;
    // The frames state what STREAMINFO states, or leave it to STREAMINFO.
    auto differs = [](uint64_t framed, uint64_t stream) { return framed != 0 && framed != stream; };
    if (differs(last.rate, streamRate) || differs(last.channels, streamChannels) || differs(last.bits, streamBits))
        audio.conflict = "its STREAMINFO gives " + Number(streamChannels) + " channels of " + Number(streamBits) +
                         "-bit samples at " + Number(streamRate) + " Hz, its frames " + Number(last.channels) + " of " +
                         Number(last.bits != 0 ? last.bits : streamBits) + "-bit at " +
                         Number(last.rate != 0 ? last.rate : streamRate) + " Hz";
    // The frame count 0 stands for one not known.
    if (totalFrames == 0) return;
    audio.promised = true;
    audio.inFrames = true;
    audio.promise = totalFrames;
    audio.roomKnown = true;
    audio.held = audio.room = held;
}

}  // namespace

void Names::Add(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    if (names.size() < kKept)
        names.push_back(name);
    else
        ++more;
}

const char* ContainerName(Container container) {
    switch (container) {
        case Container::kRiff: return "WAV";
        case Container::kRf64: return "RF64";
        case Container::kW64: return "W64";
        case Container::kAiff: return "AIFF";
        case Container::kCaf: return "CAF";
        case Container::kAu: return "AU";
        case Container::kFlac: return "FLAC";
        case Container::kSvx: return "SVX";
        case Container::kNist: return "NIST";
        case Container::kVoc: return "VOC";
        case Container::kUnknown: break;
    }
    return "unknown";
}

Container IdentifyContainer(const uint8_t* bytes, size_t size) {
    auto starts = [&](const char* magic, size_t at = 0) {
        const size_t n = std::strlen(magic);
        return size >= at + n && std::memcmp(bytes + at, magic, n) == 0;
    };
    if ((starts("RIFF") || starts("RIFX")) && starts("WAVE", 8)) return Container::kRiff;
    if ((starts("RF64") || starts("BW64")) && starts("WAVE", 8)) return Container::kRf64;
    if (starts("riff") && size >= 16 &&
        std::memcmp(bytes + 4, "\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 12) == 0)
        return Container::kW64;
    if (starts("FORM") && (starts("AIFF", 8) || starts("AIFC", 8))) return Container::kAiff;
    if (starts("caff")) return Container::kCaf;
    if (starts(".snd") || starts("dns.")) return Container::kAu;
    if (starts("fLaC")) return Container::kFlac;
    if (starts("FORM") && (starts("8SVX", 8) || starts("16SV", 8))) return Container::kSvx;
    if (starts("NIST_1A\n")) return Container::kNist;
    if (starts("Creative Voice File\x1A")) return Container::kVoc;
    return Container::kUnknown;
}

ContainerScan ScanContainer(ReadAt read, void* source, uint64_t fileSize, bool wholeFile) {
    ContainerScan scan;
    scan.audio.wholeFile = wholeFile;
    // The window is large: on the heap, once a scan.
    auto in = std::make_unique<ByteWindow>(read, source, fileSize);
    uint8_t head[20] = {};
    const size_t got = in->Get(0, head, sizeof head) ? sizeof head : 0;
    scan.container = IdentifyContainer(head, got);
    switch (scan.container) {
        case Container::kRiff: ScanRiff(*in, scan, head[3] == 'X', false, wholeFile); break;
        case Container::kRf64: ScanRiff(*in, scan, false, true, wholeFile); break;
        case Container::kW64: ScanW64(*in, scan, wholeFile); break;
        case Container::kAiff: ScanAiff(*in, scan, wholeFile); break;
        case Container::kCaf: ScanCaf(*in, scan, wholeFile); break;
        case Container::kAu: ScanAu(*in, scan, head[0] == '.', wholeFile); break;
        case Container::kFlac: ScanFlac(*in, scan, wholeFile); break;
        case Container::kSvx: ScanSvx(*in, scan, wholeFile); break;
        case Container::kNist: ScanNist(*in, scan, wholeFile); break;
        case Container::kVoc: ScanVoc(*in, scan, wholeFile); break;
        case Container::kUnknown: break;
    }
    return scan;
}

}  // namespace pluvex
