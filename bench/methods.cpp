#include "methods.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "aspade.h"
#include "audio_file.h"
#include "frame_solve.h"
#include "clip_detection.h"
#include "lossy_detection.h"
#include "lossy_level.h"
#include "offline_restore.h"
#include "peak_restore.h"
#include "plateau_ripple.h"
#include "stereo_prototype.h"

namespace {

struct Recipe {
    std::string name;
    std::map<std::string, double> keys;
    double Get(const std::string& key, double fallback) const {
        const auto it = keys.find(key);
        return it == keys.end() ? fallback : it->second;
    }
};

Recipe Parse(const std::string& method) {
    Recipe recipe;
    const size_t colon = method.find(':');
    recipe.name = method.substr(0, colon);
    if (colon == std::string::npos) return recipe;
    size_t from = colon + 1;
    while (from < method.size()) {
        size_t end = method.find('/', from);
        if (end == std::string::npos) end = method.size();
        const std::string pair = method.substr(from, end - from);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "method %s: %s is not KEY=VALUE\n", method.c_str(), pair.c_str());
            std::exit(2);
        }
        recipe.keys[pair.substr(0, eq)] = std::atof(pair.c_str() + eq + 1);
        from = end + 1;
    }
    return recipe;
}

size_t Size(const Recipe& recipe, const std::string& key, size_t fallback) {
    return static_cast<size_t>(recipe.Get(key, static_cast<double>(fallback)));
}

}  // namespace

unsigned long long& SolveWork() {
    thread_local unsigned long long work = 0;
    return work;
}

Channels RunMethod(const std::string& method, const Channels& clipped, const std::string& external) {
    const Recipe recipe = Parse(method);
    Channels out;
    if (recipe.name == "restore") {
        const auto quality = static_cast<restore::Quality>(Size(recipe, "quality", 1));
        restore::RestoreOptions options = restore::RestoreOptions::ForRate(44100, quality);
        options.frameLength = Size(recipe, "frame", options.frameLength);
        options.order = Size(recipe, "order", options.order);
        options.rounds = Size(recipe, "rounds", options.rounds);
        options.frameBudget = static_cast<uint64_t>(recipe.Get("budget", static_cast<double>(options.frameBudget)));
        options.longRun = Size(recipe, "longrun", options.longRun);
        options.workPerSample = Size(recipe, "work", options.workPerSample);
        // band: the level set by hand, samples this close to full scale
        // clipped (ripple: each kept beyond its own magnitude less this);
        // without it, the product's own detection of both kinds (widen: the
        // band's reach below the level as a multiple of the one found; ripple:
        // as a share of the level found).
        const bool byHand = recipe.keys.count("band") > 0;
        const double level = 1.0 - recipe.Get("band", 0.0), ripple = recipe.Get("ripple", -1);
        for (const auto& channel : clipped) {
            restore::RestoreOptions channelOptions = options;
            restore::ClipLevels levels{-level, level, std::max(0.0, ripple), std::max(0.0, ripple)};
            if (!byHand) {
                const restore::ClipDetector plateaus = restore::DetectClipping(channel.data(), channel.size(), 1, 0);
                restore::LossyLevel lossy;
                lossy.Feed(channel.data(), channel.size(), 1);
                restore::LossyVerdict up = lossy.Positive(plateaus.Resolution()), down = lossy.Negative(plateaus.Resolution());
                for (restore::LossyVerdict* v : {&up, &down}) {
                    if (ripple >= 0) v->ripple = ripple * v->level;
                    v->edge = v->level - recipe.Get("widen", 1) * (v->level - v->edge);
                    if (recipe.keys.count("edge") > 0) v->edge = (1 - recipe.Get("edge", 0)) * v->level;
                    if (recipe.keys.count("least") > 0) v->edge = std::min(v->edge, (1 - recipe.Get("least", 0)) * v->level);
                }
                const restore::PlateauSides found{plateaus.PositiveClipped(), plateaus.NegativeClipped(),
                                                  plateaus.PositivePlateaus(), plateaus.NegativePlateaus()};
                restore::PlateauRipple ripples(restore::LongestRippleGap(44100), 0);
                ripples.Feed(channel.data(), channel.size(), 1);
                levels = restore::FoundLevels(plateaus.Levels(), found, up, down, plateaus.Highest(), plateaus.Lowest(),
                                              ripples.Positive(), ripples.Negative());
                // As restore mode does: a lossy band's frames at the larger budget.
                if ((up.clipped || down.clipped) && recipe.keys.count("budget") == 0)
                    channelOptions.frameBudget = std::max(options.frameBudget, restore::kLossyFrameBudget);
                if ((up.clipped || down.clipped) && recipe.keys.count("work") == 0)
                    channelOptions.workPerSample = std::max(options.workPerSample, restore::kLossyWorkPerSample);
            }
            out.push_back(restore::RestoreChannel(channel.data(), channel.size(), levels, channelOptions));
        }
    } else if (recipe.name == "solve") {
        restore::FrameSettings settings{Size(recipe, "order", 128), Size(recipe, "rounds", 3), 0};
        const size_t frame = Size(recipe, "frame", 2048);
        settings.longestRun = frame / 4;
        settings.workPerSample = Size(recipe, "work", settings.workPerSample);
        // band: samples this close to full scale are clipped; floor: what
        // they are kept beyond (default the band's inner edge).
        const double level = 1.0 - recipe.Get("band", 0.0), floor = recipe.Get("floor", level);
        const double ripple = recipe.Get("ripple", 1e9);
        for (const auto& channel : clipped) {
            const auto solve = [&](const OfflineFrame& f, double* values) {
                thread_local restore::FrameWorkspace work;
                const unsigned long long before = work.multiplyAdds;
                std::vector<double> raised(f.level);
                for (size_t k = 0; k < raised.size(); ++k) {
                    // ripple: each sample kept beyond its own decoded value less this.
                    const double own = std::fabs(f.segment[f.clipped[k]]) - ripple;
                    const double at = std::max(floor, own);
                    raised[k] = raised[k] > 0 ? at : -at;
                }
                restore::SolveFrame(f.segment, f.length, f.clipped, raised, f.positive, settings, work, values);
                SolveWork() += work.multiplyAdds - before;
            };
            std::vector<double> r = RestoreOffline(channel, {-level, level}, frame, solve, 1);
            for (size_t i = 0; i < r.size(); ++i)
                if (std::fabs(channel[i]) >= level) {
                    const double at = std::max(floor, std::fabs(channel[i]) - ripple);
                    r[i] = r[i] > 0 ? std::max(r[i], at) : std::min(r[i], -at);
                }
            out.push_back(r);
        }
    } else if (recipe.name == "cluster") {
        // Long runs from long frames: every run of `run` samples or more takes
        // its values from frames of `long` samples at `longorder`, the rest
        // from the restorer's own frames.
        const size_t shortFrame = Size(recipe, "frame", 2048), longFrame = Size(recipe, "long", 4096);
        const size_t threshold = Size(recipe, "run", 16);
        restore::FrameSettings near{Size(recipe, "order", 128), 3, shortFrame / 4};
        restore::FrameSettings far{Size(recipe, "longorder", 512), 3, longFrame / 4};
        far.workPerSample = near.workPerSample = Size(recipe, "work", near.workPerSample);
        const auto longest = [](const OfflineFrame& f) {
            size_t most = 0;
            for (size_t k = 0, run = 0; k < f.clipped.size(); ++k) {
                run = k > 0 && f.clipped[k] == f.clipped[k - 1] + 1 ? run + 1 : 1;
                most = std::max(most, run);
            }
            return most;
        };
        for (const auto& channel : clipped) {
            const auto solveNear = [&](const OfflineFrame& f, double* values) {
                thread_local restore::FrameWorkspace work;
                restore::SolveFrame(f.segment, f.length, f.clipped, f.level, f.positive, near, work, values);
            };
            const auto solveFar = [&](const OfflineFrame& f, double* values) {
                thread_local restore::FrameWorkspace work;
                if (longest(f) < threshold) {
                    std::copy(f.level.begin(), f.level.end(), values);
                    return;
                }
                restore::SolveFrame(f.segment, f.length, f.clipped, f.level, f.positive, far, work, values);
            };
            const std::vector<double> a = RestoreOffline(channel, {-1.0, 1.0}, shortFrame, solveNear, 1);
            const std::vector<double> b = RestoreOffline(channel, {-1.0, 1.0}, longFrame, solveFar, 1);
            std::vector<double> merged = a;
            for (size_t i = 0; i < channel.size();) {
                if (std::fabs(channel[i]) < 1.0) {
                    ++i;
                    continue;
                }
                size_t end = i;
                while (end < channel.size() && std::fabs(channel[end]) >= 1.0 && (channel[end] > 0) == (channel[i] > 0)) ++end;
                if (end - i >= threshold) std::copy(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(end), merged.begin() + static_cast<std::ptrdiff_t>(i));
                i = end;
            }
            out.push_back(merged);
        }
    } else if (recipe.name == "stereo") {
        StereoOptions options;
        options.frameLength = Size(recipe, "frame", options.frameLength);
        options.order = Size(recipe, "order", options.order);
        options.rounds = Size(recipe, "rounds", options.rounds);
        options.choose = recipe.Get("choose", 1) != 0;
        options.rotate = recipe.Get("rotate", 1) != 0;
        options.varianceFloor = recipe.Get("floor", options.varianceFloor);
        options.largestSystem = Size(recipe, "system", options.largestSystem);
        out = RestoreStereo(clipped, -1.0, 1.0, options, 1);
    } else if (recipe.name == "detect") {
        // The restorer at the levels lossy_detection.h finds per channel and
        // sign; a sign without a bump is taken as unclipped.
        restore::RestoreOptions options = restore::RestoreOptions::ForRate(44100);
        const double widen = recipe.Get("widen", 1.0);
        for (const auto& channel : clipped) {
            double peak = 0;
            for (double v : channel) peak = std::max(peak, std::fabs(v));
            const LossyLevel up = FindLossyLevel(channel, 1), down = FindLossyLevel(channel, -1);
            const auto edge = [&](const LossyLevel& l) { return l.found ? l.mode - widen * (l.mode - l.edge) : 2 * peak + 1; };
            out.push_back(restore::RestoreChannel(channel.data(), channel.size(), {-edge(down), edge(up)}, options));
        }
    } else if (recipe.name == "aspade") {
        AspadeOptions options;
        options.window = Size(recipe, "window", options.window);
        options.redundancy = Size(recipe, "redundancy", options.redundancy);
        options.step = Size(recipe, "step", options.step);
        options.every = Size(recipe, "every", options.every);
        options.epsilon = recipe.Get("epsilon", options.epsilon);
        const double level = 1.0 - recipe.Get("band", 0.0);
        for (const auto& channel : clipped) out.push_back(AspadeDeclip(channel, -level, level, options));
    } else if (recipe.name == "adeclip") {
        const Audio a = ReadAudio(external + ".adeclip.wav");
        for (int c = 0; c < a.channels; ++c) {
            out.push_back(ChannelOf(a, c));
            out.back().resize(clipped[0].size(), 0.0);
        }
    } else {
        std::fprintf(stderr, "unknown method %s\n", method.c_str());
        std::exit(2);
    }
    return out;
}
