// The plug-ins in real hosts, lv2apply and ffmpeg's lv2 filter, on a clipped
// 16-bit WAV made here: with the latency taken out, the output is what
// pluvex --restore --quality fast writes for the same file (a fixed level, and
// the automatic one once the stream has shown its clipping).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;
// The clipping: at -1 dBFS, both signs, so that a fixed level of -1 dBFS is the true one.
constexpr int kClip = 29205;  // 32768 * 10^(-1/20), rounded

struct Audio {
    int channels = 0;
    std::vector<float> samples;  // interleaved
    size_t Frames() const { return samples.size() / static_cast<size_t>(channels); }
};

// As 16-bit samples, or as floats: the same values either way.
void Write(const fs::path& path, const Audio& a, int format) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = a.channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    if (format == SF_FORMAT_PCM_16) {
        // libsndfile scales floats to integers by 32767: the integers themselves.
        std::vector<short> integers;
        for (float v : a.samples) integers.push_back(static_cast<short>(v * 32768.0f));
        sf_writef_short(f, integers.data(), static_cast<sf_count_t>(a.Frames()));
    } else {
        sf_writef_float(f, a.samples.data(), static_cast<sf_count_t>(a.Frames()));
    }
    sf_close(f);
}

Audio Read(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (f == nullptr) return a;
    a.channels = info.channels;
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

// Music-like and clipped from its first tenth of a second on, every channel at
// the same level; 16-bit values.
Audio Recording(int channels, double seconds) {
    std::mt19937 random(21);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    Audio a;
    a.channels = channels;
    const auto n = static_cast<size_t>(kRate * seconds);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            const double t = static_cast<double>(i) / kRate;
            const double v = 1.25 * (0.5 * std::sin(2 * kPi * (196.0 + 50.0 * c) * t) +
                                     0.3 * std::sin(2 * kPi * 523.0 * t + c) + 0.2 * noise(random));
            const double s = std::nearbyint(std::min<double>(kClip, std::max<double>(-kClip, v * 32768.0)));
            a.samples.push_back(static_cast<float>(s / 32768.0));
        }
    return a;
}

fs::path Pluvex(const fs::path& in, const fs::path& out, bool automatic, const fs::path& scratch) {
    // The one call of the tool: restore to float at 0 dB, the level as the
    // plug-in's, in the configuration a real-time host runs.
    std::vector<std::string> args = {"-q", "--restore", "--quality", "fast", "--float", "--gain", "0"};
    if (!automatic) args.insert(args.end(), {"--clip-level", "-1dB"});
    args.insert(args.end(), {in.string(), out.string()});
    const harness::Result r = harness::RunPluvex(args, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

int Shell(const std::string& command) {
    const std::string line = "LV2_PATH='" + std::string(std::getenv("LV2_PATH") ? std::getenv("LV2_PATH") : "") + "' " + command;
    return std::system(line.c_str());
}

struct Case {
    const char* host;
    int channels;
    bool automatic;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.host << ", " << c.channels << " channel(s), " << (c.automatic ? "automatic level" : "level -1 dBFS");
}

class RealHost : public testing::TestWithParam<Case> {};

TEST_P(RealHost, GivesWhatPluvexRestoreGives) {
    const Case& c = GetParam();
    harness::Folder folder;
    const fs::path dir = folder.path();
    const Audio recording = Recording(c.channels, 3.0);
    Write(dir / "clipped.wav", recording, SF_FORMAT_PCM_16);
    const Audio expected = Read(Pluvex(dir / "clipped.wav", dir / "pluvex.wav", c.automatic, dir));
    ASSERT_EQ(expected.Frames(), recording.Frames());

    const std::string uri = c.channels == 1 ? "urn:pluvex:restore:mono" : "urn:pluvex:restore:stereo";
    const fs::path out = dir / "host.wav";
    std::string command;
    if (std::string(c.host) == "lv2apply") {
        // lv2apply writes its input's format: a float copy of the same samples
        // keeps the restored peaks above full scale.
        Write(dir / "clipped-float.wav", recording, SF_FORMAT_FLOAT);
        command = "lv2apply -i " + (dir / "clipped-float.wav").string() + " -o " + out.string() +
                  (c.automatic ? "" : " -c automatic 0 -c level -1") + " " + uri;
    } else {
        // The filter's own options are separated by colons: the URI's are escaped.
        std::string uriEscaped;
        for (char ch : uri) uriEscaped += ch == ':' ? std::string("\\:") : std::string(1, ch);
        command = "ffmpeg -nostdin -y -loglevel error -i " + (dir / "clipped.wav").string() + " -af \"lv2=p='" +
                  uriEscaped + "'" + (c.automatic ? "" : ":c='automatic=0|level=-1'") + "\" -c:a pcm_f32le " + out.string();
    }
    ASSERT_EQ(Shell(command + " > " + (dir / "host.log").string() + " 2>&1"), 0)
        << command << "\n" << harness::Slurp(dir / "host.log");
    const Audio got = Read(out);
    ASSERT_EQ(got.channels, c.channels);
    ASSERT_EQ(got.Frames(), recording.Frames());

    const size_t latency = 2048;  // at 44.1 kHz, as the latency port says (checked by the lilv tests)
    // The automatic level is known within the first tenth of a second; the
    // frames that saw samples before that are done a frame later.
    const size_t from = c.automatic ? kRate / 10 + latency : 0;
    size_t compared = 0, restored = 0;
    for (size_t i = from; i + latency < recording.Frames(); ++i)
        for (int ch = 0; ch < c.channels; ++ch) {
            const float want = expected.samples[i * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)];
            const float have = got.samples[(i + latency) * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)];
            ASSERT_LE(std::fabs(have - want), std::ldexp(std::fabs(want), -23)) << "frame " << i << ", channel " << ch;
            ++compared;
            restored += want != recording.samples[i * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)];
        }
    EXPECT_GT(compared, 100'000u / static_cast<size_t>(3 - c.channels));
    EXPECT_GT(restored, 5000u);  // restored peaks were among them
}

const Case kCases[] = {
    {"lv2apply", 2, false}, {"lv2apply", 2, true}, {"lv2apply", 1, false},
    {"ffmpeg", 2, false},   {"ffmpeg", 2, true},   {"ffmpeg", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Hosts, RealHost, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& p) {
    return std::string(p.param.host) + (p.param.channels == 1 ? "_mono" : "_stereo") +
           (p.param.automatic ? "_automatic" : "_fixed");
});

}  // namespace
