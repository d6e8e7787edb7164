#include "io/metadata_wire.h"

#include <cstdint>
#include <cstring>

namespace pluvex {

static_assert(kOrderLengthBytes == 8, "the length is one field as Put writes it");

namespace {

constexpr char kMagic[8] = {'p', 'l', 'u', 'v', 'e', 'x', 'E', '1'};
// Far beyond any real metadata, so that a malformed length allocates nothing huge.
constexpr uint64_t kLargest = uint64_t{1} << 30;

void Put(std::string& out, uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & uint64_t{0xff}));
}
// The 8 bytes Put wrote.
uint64_t Get(const char* bytes) {
    uint64_t value = 0;
    for (size_t k = 0; k < 8; ++k) value |= uint64_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
    return value;
}
void PutBytes(std::string& out, const void* data, size_t size) {
    Put(out, size);
    out.append(static_cast<const char*>(data), size);
}

class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    bool Take(uint64_t& value) {
        if (bytes_.size() - at_ < 8) return false;
        value = Get(bytes_.data() + at_);
        at_ += 8;
        return true;
    }
    template <typename Int>
    bool TakeInt(Int& value) {
        uint64_t raw = 0;
        if (!Take(raw)) return false;
        value = static_cast<Int>(raw);
        return true;
    }
    bool TakeBytes(std::string& into) {
        uint64_t size = 0;
        if (!Take(size) || size > kLargest || bytes_.size() - at_ < size) return false;
        into.assign(bytes_, at_, size);
        at_ += size;
        return true;
    }
    bool TakeBytes(std::vector<char>& into) {
        std::string text;
        if (!TakeBytes(text)) return false;
        into.assign(text.begin(), text.end());
        return true;
    }
    bool TakeMagic() {
        if (bytes_.size() - at_ < sizeof kMagic || std::memcmp(bytes_.data() + at_, kMagic, sizeof kMagic) != 0)
            return false;
        at_ += sizeof kMagic;
        return true;
    }
    size_t Used() const { return at_; }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

}  // namespace

bool OrderLength(const char* prefix, size_t& length) {
    const uint64_t value = Get(prefix);
    if (value < kOrderLengthBytes || value > kLargest) return false;
    length = static_cast<size_t>(value);
    return true;
}

std::string PackOrder(const EncoderOrder& order) {
    std::string out(kOrderLengthBytes, '\0');
    out.append(kMagic, sizeof kMagic);
    const SF_INFO& info = order.info;
    for (const int64_t field : {int64_t{info.frames}, int64_t{info.samplerate}, int64_t{info.channels},
                                int64_t{info.format}, int64_t{info.sections}, int64_t{info.seekable},
                                int64_t{order.kind}})
        Put(out, static_cast<uint64_t>(field));
    const Metadata& m = order.metadata;
    Put(out, m.strings.size());
    for (const auto& [kind, text] : m.strings) {
        Put(out, static_cast<uint64_t>(static_cast<int64_t>(kind)));
        PutBytes(out, text.data(), text.size());
    }
    PutBytes(out, m.broadcast.data(), m.broadcast.size());
    PutBytes(out, m.cart.data(), m.cart.size());
    PutBytes(out, m.cues.data(), m.cues.size());
    Put(out, m.hasInstrument ? 1 : 0);
    PutBytes(out, &m.instrument, sizeof m.instrument);
    Put(out, m.channelMap.size());
    for (const int channel : m.channelMap) Put(out, static_cast<uint64_t>(static_cast<int64_t>(channel)));
    Put(out, m.hasLoopInfo ? 1 : 0);
    Put(out, m.lost.size());
    for (const std::string& lost : m.lost) PutBytes(out, lost.data(), lost.size());
    std::string length;
    Put(length, out.size());
    out.replace(0, kOrderLengthBytes, length);
    return out;
}

bool UnpackOrder(const std::string& bytes, EncoderOrder& order, size_t& used) {
    size_t length = 0;
    if (bytes.size() < kOrderLengthBytes || !OrderLength(bytes.data(), length) || length > bytes.size()) return false;
    Reader in(bytes);
    uint64_t skipped = 0;
    if (!in.Take(skipped) || !in.TakeMagic()) return false;
    SF_INFO& info = order.info;
    if (!in.TakeInt(info.frames) || !in.TakeInt(info.samplerate) || !in.TakeInt(info.channels) ||
        !in.TakeInt(info.format) || !in.TakeInt(info.sections) || !in.TakeInt(info.seekable) || !in.TakeInt(order.kind))
        return false;
    Metadata& m = order.metadata;
    uint64_t count = 0;
    if (!in.Take(count) || count > kLargest) return false;
    m.strings.clear();
    for (uint64_t k = 0; k < count; ++k) {
        int kind = 0;
        std::string text;
        if (!in.TakeInt(kind) || !in.TakeBytes(text)) return false;
        m.strings.emplace_back(kind, std::move(text));
    }
    std::string instrument;
    uint64_t flag = 0;
    if (!in.TakeBytes(m.broadcast) || !in.TakeBytes(m.cart) || !in.TakeBytes(m.cues) || !in.Take(flag) ||
        !in.TakeBytes(instrument) || instrument.size() != sizeof m.instrument)
        return false;
    m.hasInstrument = flag != 0;
    std::memcpy(&m.instrument, instrument.data(), sizeof m.instrument);
    if (!in.Take(count) || count > kLargest) return false;
    m.channelMap.clear();
    for (uint64_t k = 0; k < count; ++k) {
        int channel = 0;
        if (!in.TakeInt(channel)) return false;
        m.channelMap.push_back(channel);
    }
    if (!in.Take(flag)) return false;
    m.hasLoopInfo = flag != 0;
    if (!in.Take(count) || count > kLargest) return false;
    m.lost.clear();
    for (uint64_t k = 0; k < count; ++k) {
        std::string lost;
        if (!in.TakeBytes(lost)) return false;
        m.lost.push_back(std::move(lost));
    }
    if (in.Used() != length) return false;
    used = length;
    return true;
}

}  // namespace pluvex
