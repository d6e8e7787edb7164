// The man page and the two shell completions list exactly the options that
// `pluvex --help` lists, and each takes a value in all of them or in none.
// --help is the built binary's; the man page and the completions are read the
// way their users read them: the OPTIONS section's tags as man shows them, the
// bash completion by running it in bash, the zsh one through zsh's own parsing
// of its _arguments entries.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_pluvex.h"

namespace {

namespace fs = std::filesystem;

// Option name -> whether it takes a value.
using Options = std::map<std::string, bool>;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool IsNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// How long the option name at the start of `text` is ("-n", "--dry-run"); 0 if none.
size_t OptionLength(const std::string& text) {
    const size_t dashes = text.compare(0, 2, "--") == 0 ? 2 : text.compare(0, 1, "-") == 0 ? 1 : 0;
    if (dashes == 0 || dashes == text.size() || !std::isalnum(static_cast<unsigned char>(text[dashes]))) return 0;
    size_t end = dashes;
    while (end < text.size() && IsNameCharacter(text[end])) ++end;
    return end;
}

bool IsOption(const std::string& word) { return !word.empty() && OptionLength(word) == word.size(); }

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Standard output of a shell command; an empty string and a test failure when it fails.
std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "exit status " << status << " from: " << command << "\n" << out;
        return "";
    }
    return out;
}

// The option table of --help: lines indented by at most eight spaces that start
// with an option ("  -o, --output-dir DIR   write ..."). A word right after the
// names, one space away and not lower case, is the value ("DIR", "16|24").
Options FromHelp(const std::string& help) {
    Options options;
    for (const std::string& line : Lines(help)) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == 0 || indent > 8 || indent == std::string::npos || line[indent] != '-') continue;
        std::string rest = line.substr(indent);
        std::vector<std::string> names;
        bool value = false;
        for (;;) {
            const size_t end = rest.find_first_of(" ,=");
            std::string word = rest.substr(0, end);
            if (!IsOption(word)) break;
            names.push_back(word);
            if (end == std::string::npos) {
                rest.clear();
                break;
            }
            if (rest[end] == '=') {
                value = true;
                break;
            }
            rest = rest.substr(end);
            if (rest.compare(0, 2, ", ") == 0) {
                rest = rest.substr(2);
                continue;
            }
            // One space, then a value (not the description, which is lower case or further off).
            value = rest.size() > 1 && rest[0] == ' ' && rest[1] != ' ' && !std::islower(static_cast<unsigned char>(rest[1]));
            break;
        }
        for (const std::string& name : names) options[name] = value;
    }
    return options;
}

// The tags of the OPTIONS section (the line after each .TP), with roff's
// escapes and fonts undone: option names, then the value's name if it takes one.
Options FromManPage(const std::string& roff) {
    Options options;
    bool inOptions = false, tagNext = false;
    for (std::string line : Lines(roff)) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line.find("OPTIONS") != std::string::npos;
            continue;
        }
        if (!inOptions) continue;
        if (line.rfind(".TP", 0) == 0) {
            tagNext = true;
            continue;
        }
        if (!tagNext) continue;
        tagNext = false;
        if (line.rfind('.', 0) == 0) line = line.substr(std::min(line.size(), line.find(' ')));
        line = ReplaceAll(line, "\\-", "-");
        for (const char* markup : {"\\fB", "\\fI", "\\fR", "\\fP", "\\c", "\"", ","}) line = ReplaceAll(line, markup, " ");
        std::vector<std::string> names;
        bool value = false;
        for (const std::string& word : Words(line)) {
            if (IsOption(word))
                names.push_back(word);
            else
                value = true;
        }
        for (const std::string& name : names) options[name] = value;
    }
    return options;
}

// What bash offers for `pluvex -<TAB>`, and for each of those, whether
// `pluvex OPTION -<TAB>` offers options again (a flag) or not (a value comes
// next). Run in an empty folder, so that no file name is offered.
Options FromBash(const fs::path& completion) {
    harness::Folder empty;
    const fs::path script = empty.path() / "complete.bash";
    std::ofstream(script) << "source '" << completion.string() << "'\n"
                          << "complete_words() {\n"
                          << "    COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
                          << "    _pluvex pluvex \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                          << "}\n"
                          << "complete_words pluvex -\n"
                          << "for option in \"${COMPREPLY[@]}\"; do\n"
                          << "    complete_words pluvex \"$option\" -\n"
                          << "    if [ ${#COMPREPLY[@]} -eq 0 ]; then echo \"$option value\"; else echo \"$option flag\"; fi\n"
                          << "done\n";
    mkdir((empty.path() / "cwd").c_str(), 0700);
    const std::string out =
        Run("cd '" + (empty.path() / "cwd").string() + "' && bash --norc --noprofile '" + script.string() + "'");
    Options options;
    for (const std::string& line : Lines(out)) {
        const std::vector<std::string> words = Words(line);
        if (words.size() == 2) options[words[0]] = words[1] == "value";
    }
    return options;
}

// The zsh completion with _arguments replaced by a function that prints its
// arguments: zsh itself expands the quoting and braces. The option entries
// follow the ":" that ends _arguments' own flags; an option's takes a value
// when it says where the value goes (= or +) or describes it after a colon.
Options FromZsh(const fs::path& completion) {
    const std::string out =
        Run("zsh -f -c '_arguments() { print -rl -- \"$@\" }; source \"$0\"' '" + completion.string() + "'");
    Options options;
    bool pastFlags = false;
    for (std::string entry : Lines(out)) {
        if (!pastFlags) {
            pastFlags = entry == ":";
            continue;
        }
        // (exclusions)*-name[=+][-][description]:value...
        if (entry.rfind('(', 0) == 0) entry = entry.substr(std::min(entry.size(), entry.find(')') + 1));
        if (entry.rfind('*', 0) == 0) entry = entry.substr(1);
        const size_t length = OptionLength(entry);
        if (length == 0) continue;  // the files
        const std::string name = entry.substr(0, length);
        entry = entry.substr(length);
        const bool placed = !entry.empty() && (entry[0] == '=' || entry[0] == '+');
        if (placed) entry = entry.substr(1);
        if (entry.rfind('-', 0) == 0) entry = entry.substr(1);
        if (entry.rfind('[', 0) == 0) entry = entry.substr(std::min(entry.size(), entry.find(']') + 1));
        options[name] = placed || entry.rfind(':', 0) == 0;
    }
    EXPECT_TRUE(pastFlags) << completion << ": no \":\" between _arguments' flags and the option entries";
    return options;
}

struct Listing {
    const char* name;   // of the test case
    const char* where;
    fs::path file;
    Options (*read)(const std::string& text, const fs::path& file);
};

void PrintTo(const Listing& listing, std::ostream* out) { *out << listing.where; }

class OptionSync : public testing::TestWithParam<Listing> {
protected:
    static void SetUpTestSuite() {
        harness::Folder scratch;
        const harness::Result help = harness::RunPluvex({"--help"}, scratch.path());
        ASSERT_EQ(help.status, 0) << help.err;
        help_ = FromHelp(help.out);
    }
    static Options help_;
};
Options OptionSync::help_;

TEST_P(OptionSync, ListsTheOptionsOfHelp) {
    const Listing& listing = GetParam();
    std::ifstream in(listing.file);
    ASSERT_TRUE(in) << "cannot read " << listing.file;
    std::stringstream text;
    text << in.rdbuf();
    const Options listed = listing.read(text.str(), listing.file);

    // A misreading of --help would make every comparison vacuous.
    ASSERT_GE(help_.size(), 10u) << "read too few options from pluvex --help";
    ASSERT_TRUE(help_.count("--help") && !help_.at("--help") && help_.count("--jobs") && help_.at("--jobs"))
        << "misread pluvex --help";

    const std::string where = std::string(listing.where) + " (" + listing.file.string() + ")";
    for (const auto& [name, value] : help_) {
        const auto found = listed.find(name);
        if (found == listed.end())
            ADD_FAILURE() << name << " is in pluvex --help but missing from the " << where;
        else if (found->second != value)
            ADD_FAILURE() << name << (value ? " takes a value" : " takes no value") << " in pluvex --help but"
                          << (found->second ? " takes one" : " takes none") << " in the " << where;
    }
    for (const auto& [name, value] : listed)
        if (help_.count(name) == 0) ADD_FAILURE() << name << " is in the " << where << " but not in pluvex --help";
}

// The reading of --help on the kinds of rows it will meet, so that a new option
// is not silently skipped or read with the wrong arity.
TEST(HelpReading, TakesEachKindOfRow) {
    const struct {
        const char* row;
        Options expected;
    } cases[] = {
        {"  -t, --type TYPE        the container", {{"-t", true}, {"--type", true}}},
        {"      --bits 16|24|32|float  the sample format", {{"--bits", true}}},
        {"      --clip-level LEVEL the clip level, both signs", {{"--clip-level", true}}},
        {"      --report=FILE      one JSON object per file", {{"--report", true}}},
        {"  -f, --force            replace an existing OUTPUT", {{"-f", false}, {"--force", false}}},
        {"      --no-dither        TPDF dither off", {{"--no-dither", false}}},
        {"  -h, --help", {{"-h", false}, {"--help", false}}},
        {"                         --float stays as a spelling of --bits float", {}},
        {"usage: pluvex [options] --in-place FILE...", {}},
        {"Exit status: 0 done, 1 refused or failed (any file), 2 usage.", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(FromHelp(c.row), c.expected) << "row: " << c.row;
}

const fs::path kSource = PLUVEX_SOURCE_DIR;

INSTANTIATE_TEST_SUITE_P(
    Listings, OptionSync,
    testing::Values(
        Listing{"ManPage", "man page's OPTIONS", kSource / "man/pluvex.1.in",
                [](const std::string& text, const fs::path&) { return FromManPage(text); }},
        Listing{"Bash", "bash completion", kSource / "completions/pluvex.bash",
                [](const std::string&, const fs::path& file) { return FromBash(file); }},
        Listing{"Zsh", "zsh completion", kSource / "completions/_pluvex",
                [](const std::string&, const fs::path& file) { return FromZsh(file); }}),
    [](const testing::TestParamInfo<Listing>& listing) { return std::string(listing.param.name); });

}  // namespace
