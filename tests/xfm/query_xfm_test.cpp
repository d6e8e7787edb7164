// The identity record and the trivial entry points.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "xfm_exports.h"

namespace {

// Larger than the fixed part of the record: the host's last text runs on, and
// the plug-in must write its single NUL there and nothing after it.
constexpr size_t kRecordBytes = 320;
constexpr uint8_t kCanary = 0xA5;

void Put(std::vector<uint8_t>& bytes, size_t offset, const std::vector<uint8_t>& value) {
    std::memcpy(bytes.data() + offset, value.data(), value.size());
}

void PutText(std::vector<uint8_t>& bytes, size_t offset, const char* text) {
    std::memcpy(bytes.data() + offset, text, std::strlen(text) + 1);
}

TEST(QueryXfm, WritesTheIdentityAndNothingElse) {
    std::vector<uint8_t> record(kRecordBytes, kCanary);
    auto* query = reinterpret_cast<XfmQuery*>(record.data());

    EXPECT_EQ(QueryXfm(query), 0x0480);

    // The copyright's wording is free; it is one printable line within its field.
    const char* copyright = reinterpret_cast<const char*>(record.data() + 40);
    const size_t copyrightLength = strnlen(copyright, 80);
    ASSERT_GT(copyrightLength, 0u);
    ASSERT_LE(copyrightLength, 79u);
    for (size_t k = 0; k < copyrightLength; ++k)
        EXPECT_TRUE(copyright[k] >= 0x20 && copyright[k] < 0x7F) << "byte " << k << " of the copyright";

    std::vector<uint8_t> expected(kRecordBytes, kCanary);
    PutText(expected, 0, "Pluvexping");
    std::memcpy(expected.data() + 40, copyright, copyrightLength + 1);
    PutText(expected, 120, "Pluvex too hot WAV");
    Put(expected, 190, {4, 0});
    Put(expected, 192, {17, 0, 0, 0});
    Put(expected, 196, {0, 0, 0, 0});
    Put(expected, 200, {0});
    Put(expected, 248, {0});
    for (size_t k = 0; k < kRecordBytes; ++k)
        ASSERT_EQ(record[k], expected[k]) << "first difference at byte " << k;

    const std::vector<uint8_t> first = record;
    EXPECT_EQ(QueryXfm(query), 0x0480);
    EXPECT_EQ(record, first) << "a second query wrote different bytes";
}

TEST(EntryPoints, TrivialOnesReturnOneWhateverTheyArePassed) {
    for (uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(XfmInit(value), 1);
        EXPECT_EQ(XfmSetup(value, ~value, value), 1);
        EXPECT_EQ(XfmDestroy(value), 1);
    }
}

}  // namespace
