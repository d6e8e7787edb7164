#include "audio_file.h"

#include <sndfile.hh>

#include <cstdio>
#include <cstdlib>

Audio ReadAudio(const std::string& path) {
    SndfileHandle file(path);
    if (file.error() != 0 || file.channels() <= 0) {
        std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), file.strError());
        std::exit(1);
    }
    Audio audio;
    audio.rate = file.samplerate();
    audio.channels = file.channels();
    audio.samples.resize(static_cast<size_t>(file.frames()) * static_cast<size_t>(file.channels()));
    file.command(SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    if (file.readf(audio.samples.data(), file.frames()) != file.frames()) {
        std::fprintf(stderr, "short read of %s\n", path.c_str());
        std::exit(1);
    }
    return audio;
}

void WriteFloat(const std::string& path, const Audio& audio) {
    SndfileHandle file(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_FLOAT, audio.channels, audio.rate);
    if (file.error() != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), file.strError());
        std::exit(1);
    }
    file.command(SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    file.command(SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const auto frames = static_cast<sf_count_t>(audio.Frames());
    if (file.writef(audio.samples.data(), frames) != frames) {
        std::fprintf(stderr, "short write of %s\n", path.c_str());
        std::exit(1);
    }
}

std::vector<double> ChannelOf(const Audio& audio, int channel) {
    const size_t n = audio.Frames(), stride = static_cast<size_t>(audio.channels);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = audio.samples[i * stride + static_cast<size_t>(channel)];
    return out;
}

Audio Interleave(const std::vector<std::vector<double>>& channels, int rate) {
    Audio audio;
    audio.rate = rate;
    audio.channels = static_cast<int>(channels.size());
    const size_t n = channels.empty() ? 0 : channels[0].size();
    audio.samples.resize(n * channels.size());
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t i = 0; i < n; ++i) audio.samples[i * channels.size() + c] = channels[c][i];
    return audio;
}
