// The plot's title names INPUT, and a file name may hold any bytes but '/' and
// NUL: whatever it holds, the SVG must still parse as XML and show the whole
// name. Checked with a small XML reader of the test's own, so the test needs
// no parser from outside.
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

// Strict UTF-8 and XML 1.0's Char production; everything else is an error.
bool NextXmlChar(const std::string& s, size_t& k, uint32_t& code) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = at(k);
    const size_t length = lead < 0x80 ? 1
                          : (lead >> 5) == 0x6 ? 2
                          : (lead >> 4) == 0xE ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || k + length > s.size()) return false;
    code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((at(k + i) & 0xC0) != 0x80) return false;
        code = (code << 6) | (at(k + i) & 0x3Fu);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length]) return false;
    k += length;
    if (code == 0x9 || code == 0xA || code == 0xD) return true;
    return (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
           (code >= 0x10000 && code <= 0x10FFFF);
}

std::string Utf8(uint32_t code) {
    if (code < 0x80) return std::string(1, static_cast<char>(code));
    if (code < 0x800) return {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
    if (code < 0x10000)
        return {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                static_cast<char>(0x80 | (code & 0x3F))};
    return {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
}

// Well-formedness as far as an SVG needs it: one root element, nested and
// closed elements, quoted and unique attributes, character data and the five
// named and the numeric references, comments. `firstText` gets the decoded
// content of the first <text> element.
class XmlReader {
public:
    explicit XmlReader(std::string doc) : s_(std::move(doc)) {}

    // "" when well formed, else what is wrong and at which byte.
    std::string Check() {
        for (uint32_t code = 0; pos_ < s_.size();)
            if (!NextXmlChar(s_, pos_, code)) return Fail("not UTF-8 or not an XML character");
        pos_ = 0;
        if (s_.compare(0, 5, "<?xml") == 0) {
            pos_ = s_.find("?>");
            if (pos_ == std::string::npos) return Fail("unterminated declaration");
            pos_ += 2;
        }
        SkipSpace();
        if (!Element()) return error_;
        SkipSpace();
        if (pos_ != s_.size()) return Fail("content after the root element");
        return "";
    }

    std::string firstText;

private:
    std::string Fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at byte " + std::to_string(pos_);
        return error_;
    }
    bool Failed(const std::string& what) {
        Fail(what);
        return false;
    }
    bool At(const char* text) const { return s_.compare(pos_, std::char_traits<char>::length(text), text) == 0; }
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    }
    bool Name(std::string& name) {
        const auto starts = [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' || (c & 0x80) != 0;
        };
        if (pos_ >= s_.size() || !starts(s_[pos_])) return Failed("expected a name");
        const size_t from = pos_;
        while (pos_ < s_.size() && (starts(s_[pos_]) || std::isdigit(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '.' || s_[pos_] == '-'))
            ++pos_;
        name = s_.substr(from, pos_ - from);
        return true;
    }
    // At '&': appends what the reference stands for.
    bool Reference(std::string& out) {
        const size_t end = s_.find(';', pos_);
        if (end == std::string::npos) return Failed("unterminated reference");
        const std::string body = s_.substr(pos_ + 1, end - pos_ - 1);
        static const std::pair<const char*, const char*> named[] = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        const auto known = std::find_if(std::begin(named), std::end(named),
                                        [&body](const auto& entry) { return body == entry.first; });
        if (known != std::end(named)) {
            out += known->second;
        } else {
            const bool hex = body.size() > 2 && body[0] == '#' && body[1] == 'x';
            const std::string digits = body.substr(hex ? 2 : 1);
            if (body.size() < 2 || body[0] != '#' || digits.empty() ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
                digits.size() > 8)
                return Failed("unknown reference &" + body + ";");
            const std::string text = Utf8(static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
            size_t k = 0;
            uint32_t code = 0;
            if (!NextXmlChar(text, k, code)) return Failed("reference to a character XML forbids");
            out += text;
        }
        pos_ = end + 1;
        return true;
    }
    bool Element() {
        if (!At("<")) return Failed("expected an element");
        ++pos_;
        std::string name;
        if (!Name(name)) return false;
        std::set<std::string> attributes;
        for (;;) {
            const size_t before = pos_;
            SkipSpace();
            if (At("/>")) {
                pos_ += 2;
                return true;
            }
            if (At(">")) break;
            if (pos_ == before) return Failed("expected space before an attribute");
            std::string attribute, ignored;
            if (!Name(attribute)) return false;
            if (!attributes.insert(attribute).second) return Failed("attribute " + attribute + " twice");
            SkipSpace();
            if (!At("=")) return Failed("expected =");
            ++pos_;
            SkipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Failed("unquoted attribute");
            const char quote = s_[pos_++];
            while (pos_ < s_.size() && s_[pos_] != quote) {
                if (s_[pos_] == '<') return Failed("< in an attribute");
                if (s_[pos_] == '&') {
                    if (!Reference(ignored)) return false;
                } else {
                    ++pos_;
                }
            }
            if (pos_ >= s_.size()) return Failed("unterminated attribute");
            ++pos_;
        }
        ++pos_;
        const bool collect = name == "text" && !seenText_;
        seenText_ = seenText_ || collect;
        for (;;) {
            if (pos_ >= s_.size()) return Failed("<" + name + "> not closed");
            if (At("</")) {
                pos_ += 2;
                std::string closing;
                if (!Name(closing)) return false;
                if (closing != name) return Failed("</" + closing + "> closes <" + name + ">");
                SkipSpace();
                if (!At(">")) return Failed("expected >");
                ++pos_;
                return true;
            }
            if (At("<!--")) {
                const size_t end = s_.find("-->", pos_ + 4);
                if (end == std::string::npos) return Failed("unterminated comment");
                pos_ = end + 3;
            } else if (At("<")) {
                if (!Element()) return false;
            } else if (At("&")) {
                std::string text;
                if (!Reference(text)) return false;
                if (collect) firstText += text;
            } else {
                if (At("]]>")) return Failed("]]> in character data");
                if (collect) firstText += s_[pos_];
                ++pos_;
            }
        }
    }

    const std::string s_;
    size_t pos_ = 0;
    bool seenText_ = false;
    std::string error_;
};

// The reader itself must refuse what breaks XML, or the test below proves nothing.
TEST(XmlReader, RefusesWhatIsNotWellFormed) {
    const struct {
        const char* name;
        std::string doc;
    } broken[] = {
        {"unclosed element", "<svg><text>a</svg>"},
        {"truncated", "<svg><text>a"},
        {"bare <", "<svg><text>a < b</text></svg>"},
        {"bare &", "<svg><text>a & b</text></svg>"},
        {"unknown entity", "<svg><text>&nbsp;</text></svg>"},
        {"control character", "<svg><text>a\x01" "b</text></svg>"},
        {"referenced control character", "<svg><text>&#1;</text></svg>"},
        {"invalid UTF-8", "<svg><text>a\xFF" "b</text></svg>"},
        {"overlong UTF-8", "<svg><text>\xC0\xAF</text></svg>"},
        {"surrogate", "<svg><text>\xED\xA0\x80</text></svg>"},
        {"U+FFFE", "<svg><text>\xEF\xBF\xBE</text></svg>"},
        {"< in an attribute", "<svg a=\"<\"/>"},
        {"attribute twice", "<svg a=\"1\" a=\"2\"/>"},
        {"two roots", "<svg/><svg/>"},
    };
    for (const auto& c : broken) EXPECT_NE(XmlReader(c.doc).Check(), "") << c.name;
    XmlReader good(
        "<?xml version=\"1.0\"?>\n<svg a='1' b=\"&amp;\"><text x=\"1\">a &lt;&#x263A;&#65;</text><g/></svg>\n");
    EXPECT_EQ(good.Check(), "");
    EXPECT_EQ(good.firstText, "a <\u263A" "A");
}

void WriteClipped(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<int16_t> samples(2000);
    for (size_t k = 0; k < samples.size(); ++k) {
        const double v = 45000.0 * std::sin(static_cast<double>(k) / 40.0);
        samples[k] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    ASSERT_EQ(sf_close(file), 0);
}

TEST(Report, PlotParsesAndShowsInputWhateverItsName) {
    std::string deep;
    for (int level = 0; level < 8; ++level) deep += std::string(200, 'd') + "/";
    deep += "long.wav";
    // Expected titles: control characters as their pictures (U+2400 on, U+2421
    // for DEL); ill-formed UTF-8 as one U+FFFD per maximal subpart, the practice
    // Unicode recommends (the third row is its own worked example); U+FFFE and
    // U+FFFF, which XML forbids, as U+FFFD.
    const struct {
        const char* name;
        std::string input, title;
    } cases[] = {
        {"control characters", "a\x01" "b\x1B[31mc\x7F" ".wav", "a\u2401" "b\u241B[31mc\u2421.wav"},
        {"tab, newline, carriage return", "a\tb\nc\rd.wav", "a\u2409" "b\u240A" "c\u240D" "d.wav"},
        {"ill-formed UTF-8", "\x61\xF1\x80\x80\xE1\x80\xC2" "b" "\x80" "c" "\x80\xBF" "d.wav",
         "a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d.wav"},
        {"overlong, surrogate, past U+10FFFF",
         "\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|.wav",
         "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|.wav"},
        {"code points XML forbids", "\xEF\xBF\xBE\xEF\xBF\xBF.wav", "\uFFFD\uFFFD.wav"},
        {"a sequence cut short by the end", "end\xE2\x82", "end\uFFFD"},
        {"markup", "<a href=\"x\">&amp; 'q' ]]>.wav", "<a href=\"x\">&amp; 'q' ]]>.wav"},
        {"valid UTF-8 is kept", "caf\u00E9 \u65E5\u672C \U0001F3B5.wav", "caf\u00E9 \u65E5\u672C \U0001F3B5.wav"},
        {"a path far longer than a line", deep, deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Folder dir, scratch;
        ASSERT_FALSE(dir.path().empty());
        const fs::path input = dir.path() / c.input, plot = dir.path() / "plot.svg";
        fs::create_directories(input.parent_path());
        // Made under a short name: libsndfile refuses to open a long one itself.
        WriteClipped(dir.path() / "in.wav");
        fs::rename(dir.path() / "in.wav", input);
        const harness::Result result = harness::RunPluvex({"-q", "-n", "--plot", plot.string(), input.string()},
                                                          scratch.path());
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string svg = harness::Slurp(plot);
        XmlReader reader(svg);
        EXPECT_EQ(reader.Check(), "") << svg.substr(0, 600);
        EXPECT_EQ(reader.firstText, "pluvex: " + dir.path().string() + "/" + c.title);
        EXPECT_NE(svg.find("<polyline"), std::string::npos) << "the repair is drawn";
    }
}

}  // namespace
