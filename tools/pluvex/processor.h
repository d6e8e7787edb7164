// One interface for what turns a channel of a file into its repaired self. The
// job hands a processor one channel at a time, perhaps several channels on
// several threads at once; the processor reads the channel through the task
// and hands the whole result back through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pluvex {

struct ChannelTask {
    uint16_t channel = 0;
    uint32_t frameCount = 0;
    int bitsPerSample = 16;  // of the file's samples
    // Samples [first, first + count) of the channel as they are in INPUT.
    std::function<bool(uint32_t first, uint32_t count, int16_t* out)> read;
    // The whole channel, processed; called at most once. May wait for the
    // other channels. False: the result could not be used.
    std::function<bool(const int16_t* result)> deliver;
    // How far the processor is, 0 to 1.
    std::function<void(double done)> progress;
};

class ChannelProcessor {
public:
    virtual ~ChannelProcessor() = default;
    // Processes one channel. Returns false, with the reason in `error`, when it
    // refused or failed; true also when it stopped because the cancel flag was
    // set, in which case nothing was delivered.
    virtual bool Process(const ChannelTask& task, std::string& error) const = 0;
};

}  // namespace pluvex
