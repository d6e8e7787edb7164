// Build-time tool (runs on the build machine): turns toolbar_icon.txt, 20 rows
// of 20 palette indices, into the 4-bit .bmp file that pluvex.rc embeds.
// The resource compiler drops the 14-byte file header, leaving the 344 bytes
// of info header, palette and pixels that the host reads.
//   make_toolbar_bmp ICON.txt OUT.bmp
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 20;
constexpr int kRowBytes = 12;  // 10 bytes of pixels, padded to a multiple of 4
constexpr uint8_t kRowFiller = 0x80;
constexpr uint32_t kInfoBytes = 40;
constexpr uint32_t kPaletteBytes = 16 * 4;
constexpr uint32_t kPixelBytes = kSide * kRowBytes;
constexpr uint32_t kFileHeaderBytes = 14;

// Red, green, blue of the 16 standard colours; the dark ones at half intensity.
constexpr uint8_t kPalette[16][3] = {
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},   {128, 128, 0}, {0, 0, 128},     {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},     {255, 255, 0},
    {0, 0, 255},     {255, 0, 255},   {0, 255, 255}, {255, 255, 255},
};

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_toolbar_bmp ICON.txt OUT.bmp\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "make_toolbar_bmp: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string> rows;
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        bool valid = line.size() == kSide;
        for (char c : line) valid = valid && HexDigit(c) >= 0;
        if (!valid) {
            std::fprintf(stderr, "%s:%d: expected %d hexadecimal digits\n", argv[1], lineNo, kSide);
            return 1;
        }
        rows.push_back(line);
    }
    if (rows.size() != kSide) {
        std::fprintf(stderr, "%s: expected %d rows, found %zu\n", argv[1], kSide, rows.size());
        return 1;
    }

    std::vector<uint8_t> bmp;
    const uint32_t dataOffset = kFileHeaderBytes + kInfoBytes + kPaletteBytes;
    bmp.push_back('B');
    bmp.push_back('M');
    Put32(bmp, dataOffset + kPixelBytes);
    Put32(bmp, 0);
    Put32(bmp, dataOffset);

    Put32(bmp, kInfoBytes);
    Put32(bmp, kSide);  // width
    Put32(bmp, kSide);  // height, positive: rows stored bottom-up
    Put16(bmp, 1);      // planes
    Put16(bmp, 4);      // bits per pixel
    Put32(bmp, 0);      // uncompressed
    Put32(bmp, kPixelBytes);
    Put32(bmp, 0);  // horizontal resolution
    Put32(bmp, 0);  // vertical resolution
    Put32(bmp, 0);  // colours used: all 16
    Put32(bmp, 0);  // colours important: all

    for (const auto& rgb : kPalette) {
        bmp.push_back(rgb[2]);
        bmp.push_back(rgb[1]);
        bmp.push_back(rgb[0]);
        bmp.push_back(0);
    }

    for (int r = kSide - 1; r >= 0; --r) {
        const std::string& row = rows[static_cast<size_t>(r)];
        for (int x = 0; x < kSide; x += 2)
            bmp.push_back(static_cast<uint8_t>(HexDigit(row[static_cast<size_t>(x)]) << 4 |
                                               HexDigit(row[static_cast<size_t>(x + 1)])));
        bmp.push_back(kRowFiller);
        bmp.push_back(kRowFiller);
    }

    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    if (!out) {
        std::fprintf(stderr, "make_toolbar_bmp: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
