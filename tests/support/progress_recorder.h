// A progress step for RepairClippedPeaks that records every call and cancels the
// way reference::Options describes, so the shipped pass and the reference can be
// driven by the same cancel policy and their position lists compared.
#pragma once

#include <cstdint>
#include <vector>

#include "clip_repair.h"
#include "reference_repair.h"

struct ProgressRecorder {
    reference::Options cancel;
    std::vector<uint32_t> positions;
    std::vector<uint32_t> totals;

    ProgressStep Step() { return ProgressStep{&ProgressRecorder::Report, this}; }

private:
    static bool Report(void* context, uint32_t position, uint32_t total) {
        auto* self = static_cast<ProgressRecorder*>(context);
        self->positions.push_back(position);
        self->totals.push_back(total);
        return (self->cancel.cancelAtCall != 0 && self->positions.size() == self->cancel.cancelAtCall) ||
               (self->cancel.cancelFromPosition != 0 && position >= self->cancel.cancelFromPosition);
    }
};
