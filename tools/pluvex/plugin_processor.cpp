#include "plugin_processor.h"

#include <mutex>

#include "platform_seam.h"
#include "xfm_exports.h"

namespace pluvex {

volatile int32_t gCancelFlag = 0;

namespace {

// The editor's services carry no context argument, so they find the channel
// being processed here: one per thread, set for the length of one XfmDo call.
struct Call {
    const ChannelTask* task;
    std::string* error;  // the plug-in's first message, and what failed on the host's side
    bool delivered;
};
thread_local Call* tCurrent = nullptr;

// The plug-in's message boxes become the channel's error, on whichever thread
// shows them. The hook is set once for the whole process.
void TakeMessage(void*, HWND, const char* text, const char*, UINT) {
    if (tCurrent != nullptr && tCurrent->error->empty()) *tCurrent->error = text;
}

bool InRange(uint32_t byteOffset, uint32_t byteCount) {
    if (byteOffset % 2 != 0 || byteCount % 2 != 0) return false;
    return static_cast<uint64_t>(byteOffset / 2) + byteCount / 2 <= tCurrent->task->frameCount;
}

uint16_t XFM_CALL ReadData(void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (!InRange(byteOffset, byteCount)) return 1;
    return tCurrent->task->read(byteOffset / 2, byteCount / 2, static_cast<int16_t*>(buffer)) ? 0 : 1;
}

// The plug-in writes its whole selection back at once; anything else would be
// a transfer pluvex cannot place.
uint16_t XFM_CALL WriteData(const void* buffer, uint32_t byteOffset, uint32_t byteCount) {
    if (byteOffset != 0 || byteCount / 2 != tCurrent->task->frameCount || tCurrent->delivered) return 1;
    tCurrent->delivered = true;
    return tCurrent->task->deliver(static_cast<const int16_t*>(buffer)) ? 0 : 1;
}

int32_t XFM_CALL Progress(uint32_t position, uint32_t total) {
    if (total != 0 && tCurrent->task->progress) tCurrent->task->progress(static_cast<double>(position) / total);
    return 0;
}

void XFM_CALL StatusText(const char*, int32_t) {}

void XFM_CDECL Finish(const XfmContext*) {}

}  // namespace

bool PluginProcessor::Process(const ChannelTask& task, std::string& error) const {
    static std::once_flag hooked;
    std::call_once(hooked, [] { SetMessageBoxHook(TakeMessage, nullptr); });

    XfmContext context{};
    context.channels = 1;
    context.bitsPerSample = static_cast<int16_t>(task.bitsPerSample);
    context.frameBytes = 2;
    context.selStart = 0;
    context.selEnd = task.frameCount - 1;
    context.readData = ReadData;
    context.writeData = WriteData;
    context.cancelFlag = &gCancelFlag;
    context.progress = Progress;
    context.statusText = StatusText;
    context.finish = Finish;

    error.clear();
    Call call{&task, &error, false};
    tCurrent = &call;
    const int32_t result = XfmDo(&context);
    tCurrent = nullptr;
    if (result != 1) {
        if (error.empty()) error = "not repaired";
        return false;
    }
    // Cancelled: the plug-in left its result unwritten.
    if (!call.delivered && gCancelFlag == 0) {
        if (error.empty()) error = "not repaired: the plug-in handed nothing back";
        return false;
    }
    return error.empty();
}

}  // namespace pluvex
