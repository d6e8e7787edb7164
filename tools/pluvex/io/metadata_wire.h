// A file's format and metadata as bytes, for the encoder that runs as a
// process of its own: it starts afresh (no thread of pluvex's, no lock one of
// them held), so everything it is to write comes down its pipe first.
#pragma once

#include <sndfile.h>

#include <string>

#include "io/audio_file.h"

namespace pluvex {

// What a child encoder needs besides the frames: their container and layout,
// how they are handed over (a SampleKind), and the metadata to write.
struct EncoderOrder {
    SF_INFO info{};
    int kind = 0;
    Metadata metadata;
};

// An order starts with its own length, in kOrderLengthBytes, so that a reader
// of the pipe knows how much of what follows is the order.
constexpr size_t kOrderLengthBytes = 8;

std::string PackOrder(const EncoderOrder& order);
// The whole length of the order whose first kOrderLengthBytes are `prefix`;
// false if that is less than its length field or beyond any real order.
bool OrderLength(const char* prefix, size_t& length);
// Reads one order from the start of `bytes`; false if it is cut short or
// malformed. `used` is how many bytes it took.
bool UnpackOrder(const std::string& bytes, EncoderOrder& order, size_t& used);

}  // namespace pluvex
