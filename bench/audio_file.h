// Float WAV files for the restoration benchmarks: whole files in memory as
// interleaved doubles, read and written without clipping (a truth made hot
// goes beyond full scale). A file that cannot be opened ends the program.
#pragma once

#include <string>
#include <vector>

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<double> samples;  // interleaved

    size_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

Audio ReadAudio(const std::string& path);
void WriteFloat(const std::string& path, const Audio& audio);

std::vector<double> ChannelOf(const Audio& audio, int channel);
// An Audio from equal-length channels.
Audio Interleave(const std::vector<std::vector<double>>& channels, int rate);
