// A stand-in for the host editor, for tests and fuzzers that drive XfmDo.
//
// It owns a waveform (raw little-endian bytes) and an XfmContext whose services
// act on it, and logs every service call and every message box, with its
// arguments, in the order they happen. It also answers the stand-in platform's
// allocation hook, so a test can fail the sample buffer's allocation.
//
// The host's services are plain function pointers with no context argument, so
// they find their host through a per-thread "current" FakeHost: constructing one
// makes it current on its thread (and installs the message box and allocation
// hooks), destroying it restores whichever was current before. The record points
// into the object, so a FakeHost is never copied or moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xfm_records.h"

namespace fake_host {

enum class Event { kReadData, kWriteData, kProgress, kStatusText, kFinish, kMessageBox };

// One logged call. Only the fields of its event are set.
struct Call {
    explicit Call(Event happened) : event(happened) {}
    Event event;
    const void* buffer = nullptr;         // readData, writeData
    uint32_t byteOffset = 0;              // readData, writeData
    uint32_t byteCount = 0;               // readData, writeData
    bool inRange = true;                  // readData, writeData: within the waveform
    uint32_t position = 0;                // progress
    uint32_t total = 0;                   // progress
    std::string text;                     // statusText, messageBox
    int32_t number = 0;                   // statusText
    const XfmContext* context = nullptr;  // finish
    const void* owner = nullptr;          // messageBox
    std::string caption;                  // messageBox
    unsigned style = 0;                   // messageBox
};

const char* EventName(Event event);

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    void SetSamples(const std::vector<int16_t>& samples);
    std::vector<int16_t> Samples() const;

    // Mono 16-bit data, samples first..last (inclusive) of the waveform selected.
    void SelectMono16(uint32_t first, uint32_t last);
    // Present (true) or null (false) optional services; all present by default.
    void SetOptionalServices(bool progress, bool statusText, bool finish);

    // What XfmDo is given. Edit freely before the call.
    XfmContext context{};
    volatile int32_t cancelFlag = 0;
    std::vector<uint8_t> waveform;

    // readData returns this status; a nonzero one leaves the buffer untouched.
    uint16_t readStatus = 0;
    // The host raises the cancel flag while answering this progress call
    // (1-based); 0 never does.
    uint32_t cancelAtProgressCall = 0;
    // Every GlobalAlloc made while this host is current fails.
    bool failAllocations = false;

    std::vector<Call> calls;
    std::vector<size_t> allocationRequests;

    // Event names of the log in order ("statusText", "readData", ...).
    std::vector<std::string> Sequence() const;
    std::vector<Call> CallsOf(Event event) const;

    // Entry points for the services; public only so the .cpp's trampolines reach them.
    uint16_t OnReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount);
    void OnWriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount);
    void OnProgress(uint32_t position, uint32_t total);
    void OnStatusText(const char* text, int32_t number);
    void OnFinish(const XfmContext* finished);
    void OnMessageBox(const void* owner, const char* text, const char* caption, unsigned style);
    bool OnAllocation(size_t bytes);

private:
    // Logs a read or write; true if it lies within the waveform.
    bool LogTransfer(Event event, const void* buffer, uint32_t byteOffset, uint32_t byteCount);

    FakeHost* previous_;
    uint32_t progressCalls_ = 0;
};

}  // namespace fake_host
