#include "fake_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_seam.h"

namespace fake_host {

namespace {

thread_local FakeHost* gCurrent = nullptr;

FakeHost& Current() {
    // A service called with no host alive means the plug-in kept a service
    // pointer past its call: fail loudly rather than touch freed memory.
    if (gCurrent == nullptr) {
        std::fprintf(stderr, "fake host: service called with no current host\n");
        std::abort();
    }
    return *gCurrent;
}

uint16_t XFM_CALL ReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    return Current().OnReadData(buffer, byteOffset, byteCount);
}
uint16_t XFM_CALL WriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    Current().OnWriteData(buffer, byteOffset, byteCount);
    return 0;
}
int32_t XFM_CALL Progress(uint32_t position, uint32_t total) {
    Current().OnProgress(position, total);
    return 0;
}
void XFM_CALL StatusText(const char* text, int32_t number) { Current().OnStatusText(text, number); }
void XFM_CDECL Finish(const XfmContext* context) { Current().OnFinish(context); }

void MessageBoxToHost(void* host, HWND owner, const char* text, const char* caption, UINT type) {
    static_cast<FakeHost*>(host)->OnMessageBox(owner, text, caption, type);
}
bool AllocationToHost(void* host, size_t bytes) { return static_cast<FakeHost*>(host)->OnAllocation(bytes); }

bool InRange(const std::vector<uint8_t>& waveform, uint32_t byteOffset, uint32_t byteCount) {
    return static_cast<uint64_t>(byteOffset) + byteCount <= waveform.size();
}

}  // namespace

const char* EventName(Event event) {
    switch (event) {
        case Event::kReadData: return "readData";
        case Event::kWriteData: return "writeData";
        case Event::kProgress: return "progress";
        case Event::kStatusText: return "statusText";
        case Event::kFinish: return "finish";
        case Event::kMessageBox: return "messageBox";
    }
    return "?";
}

FakeHost::FakeHost() : previous_(gCurrent) {
    gCurrent = this;
    context.readData = ReadData;
    context.writeData = WriteData;
    context.cancelFlag = &cancelFlag;
    SetOptionalServices(true, true, true);
    // Host bytes the plug-in must not read: garbage, so a misread shows.
    std::memset(context.hostReserved1, 0xC3, sizeof context.hostReserved1);
    std::memset(context.hostReserved2, 0xC3, sizeof context.hostReserved2);
    SetMessageBoxHook(MessageBoxToHost, this);
    SetAllocationHook(AllocationToHost, this);
}

FakeHost::~FakeHost() {
    gCurrent = previous_;
    if (previous_ != nullptr) {
        SetMessageBoxHook(MessageBoxToHost, previous_);
        SetAllocationHook(AllocationToHost, previous_);
    } else {
        SetMessageBoxHook(nullptr, nullptr);
        SetAllocationHook(nullptr, nullptr);
    }
}

void FakeHost::SetSamples(const std::vector<int16_t>& samples) {
    waveform.resize(samples.size() * 2);
    for (size_t k = 0; k < samples.size(); ++k) {
        const auto bits = static_cast<uint16_t>(samples[k]);
        waveform[2 * k] = static_cast<uint8_t>(bits & 0xFF);
        waveform[2 * k + 1] = static_cast<uint8_t>(bits >> 8);
    }
}

std::vector<int16_t> FakeHost::Samples() const {
    std::vector<int16_t> samples(waveform.size() / 2);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(waveform[2 * k] | (waveform[2 * k + 1] << 8));
    return samples;
}

void FakeHost::SelectMono16(uint32_t first, uint32_t last) {
    context.channels = 1;
    context.bitsPerSample = 16;
    context.frameBytes = 2;
    context.selStart = first;
    context.selEnd = last;
}

void FakeHost::SetOptionalServices(bool progress, bool statusText, bool finish) {
    context.progress = progress ? Progress : nullptr;
    context.statusText = statusText ? StatusText : nullptr;
    context.finish = finish ? Finish : nullptr;
}

std::vector<std::string> FakeHost::Sequence() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.emplace_back(EventName(call.event));
    return names;
}

std::vector<Call> FakeHost::CallsOf(Event event) const {
    std::vector<Call> found;
    for (const Call& call : calls)
        if (call.event == event) found.push_back(call);
    return found;
}

bool FakeHost::LogTransfer(Event event, const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    Call call(event);
    call.buffer = buffer;
    call.byteOffset = byteOffset;
    call.byteCount = byteCount;
    call.inRange = InRange(waveform, byteOffset, byteCount);
    calls.push_back(call);
    return call.inRange;
}

uint16_t FakeHost::OnReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    const bool inRange = LogTransfer(Event::kReadData, buffer, byteOffset, byteCount);
    if (readStatus != 0) return readStatus;
    // A read past the waveform is a plug-in fault: report it, copy nothing.
    if (!inRange) return 0xFFFF;
    if (byteCount != 0) std::memcpy(buffer, waveform.data() + byteOffset, byteCount);
    return 0;
}

void FakeHost::OnWriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    const bool inRange = LogTransfer(Event::kWriteData, buffer, byteOffset, byteCount);
    if (inRange && byteCount != 0) std::memcpy(waveform.data() + byteOffset, buffer, byteCount);
}

void FakeHost::OnProgress(uint32_t position, uint32_t total) {
    Call call(Event::kProgress);
    call.position = position;
    call.total = total;
    calls.push_back(call);
    if (++progressCalls_ == cancelAtProgressCall) cancelFlag = 1;
}

void FakeHost::OnStatusText(const char* text, int32_t number) {
    Call call(Event::kStatusText);
    call.text = text != nullptr ? text : "(null)";
    call.number = number;
    calls.push_back(call);
}

void FakeHost::OnFinish(const XfmContext* finished) {
    Call call(Event::kFinish);
    call.context = finished;
    calls.push_back(call);
}

void FakeHost::OnMessageBox(const void* owner, const char* text, const char* caption, unsigned style) {
    Call call(Event::kMessageBox);
    call.owner = owner;
    call.text = text != nullptr ? text : "(null)";
    call.caption = caption != nullptr ? caption : "(null)";
    call.style = style;
    calls.push_back(call);
}

bool FakeHost::OnAllocation(size_t bytes) {
    allocationRequests.push_back(bytes);
    return !failAllocations;
}

}  // namespace fake_host
