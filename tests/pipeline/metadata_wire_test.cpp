// The order a child encoder is sent: whatever metadata a file carries comes
// out of the pipe as it went in, and a cut or damaged order is refused, never
// read past its end.
#include "io/metadata_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pluvex {
namespace {

EncoderOrder Full() {
    EncoderOrder order;
    order.info.frames = 123456789012;
    order.info.samplerate = 96000;
    order.info.channels = 6;
    order.info.format = SF_FORMAT_CAF | SF_FORMAT_ALAC_24;
    order.info.sections = 1;
    order.info.seekable = 1;
    order.kind = 2;
    Metadata& m = order.metadata;
    m.strings = {{SF_STR_TITLE, "Take 3"}, {SF_STR_COMMENT, std::string("nul\0inside", 10)}, {SF_STR_ARTIST, ""}};
    m.broadcast.assign(602, 'b');
    m.cart = {'\0', '\x01', '\xff'};
    m.cues.assign(40, '\x7f');
    m.hasInstrument = true;
    m.instrument.basenote = 60;
    m.instrument.loop_count = 1;
    m.instrument.loops[0] = {SF_LOOP_FORWARD, 100, 2000, 0};
    m.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, -1, 0, 7, 8};
    m.hasLoopInfo = true;
    m.lost = {"ID3 tag", "chunk 'junk'"};
    return order;
}

void ExpectSame(const EncoderOrder& a, const EncoderOrder& b) {
    EXPECT_EQ(a.info.frames, b.info.frames);
    EXPECT_EQ(a.info.samplerate, b.info.samplerate);
    EXPECT_EQ(a.info.channels, b.info.channels);
    EXPECT_EQ(a.info.format, b.info.format);
    EXPECT_EQ(a.info.sections, b.info.sections);
    EXPECT_EQ(a.info.seekable, b.info.seekable);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.metadata.strings, b.metadata.strings);
    EXPECT_EQ(a.metadata.broadcast, b.metadata.broadcast);
    EXPECT_EQ(a.metadata.cart, b.metadata.cart);
    EXPECT_EQ(a.metadata.cues, b.metadata.cues);
    EXPECT_EQ(a.metadata.hasInstrument, b.metadata.hasInstrument);
    EXPECT_EQ(std::memcmp(&a.metadata.instrument, &b.metadata.instrument, sizeof a.metadata.instrument), 0);
    EXPECT_EQ(a.metadata.channelMap, b.metadata.channelMap);
    EXPECT_EQ(a.metadata.hasLoopInfo, b.metadata.hasLoopInfo);
    EXPECT_EQ(a.metadata.lost, b.metadata.lost);
}

TEST(EncoderOrder, ComesOutAsItWentIn) {
    const EncoderOrder orders[] = {EncoderOrder{}, Full()};
    for (const EncoderOrder& order : orders) {
        SCOPED_TRACE(order.info.channels);
        // Frames follow the order on the same pipe: they must not be taken as part of it.
        const std::string packed = PackOrder(order);
        EncoderOrder back;
        size_t used = 0;
        ASSERT_TRUE(UnpackOrder(packed + "frames", back, used));
        EXPECT_EQ(used, packed.size());
        ExpectSame(order, back);
    }
}

TEST(EncoderOrder, ACutOrDamagedOrderIsRefused) {
    const std::string packed = PackOrder(Full());
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        EncoderOrder back;
        size_t used = 0;
        EXPECT_FALSE(UnpackOrder(packed.substr(0, cut), back, used)) << "cut at " << cut;
    }
    // Every byte set to its extremes in turn: refused, or read within the bytes there are.
    for (size_t at = 0; at < packed.size(); ++at)
        for (const char value : {'\0', '\xff', '\x7f'}) {
            std::string damaged = packed;
            damaged[at] = value;
            EncoderOrder back;
            size_t used = 0;
            if (UnpackOrder(damaged, back, used)) {
                EXPECT_LE(used, damaged.size()) << "byte " << at;
            }
        }
    EncoderOrder back;
    size_t used = 0;
    EXPECT_FALSE(UnpackOrder("not an order at all", back, used));
}

}  // namespace
}  // namespace pluvex
