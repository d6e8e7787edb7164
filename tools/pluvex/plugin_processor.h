// The default processor: the plug-in's own XfmDo, with pluvex standing in for
// the editor that would otherwise host it. Each channel goes to the plug-in as
// the mono selection it accepts; the editor's services read and write that
// channel through the task.
#pragma once

#include <cstdint>

#include "processor.h"

namespace pluvex {

// The cancel flag the plug-in polls; set from the signal handlers.
extern volatile int32_t gCancelFlag;

class PluginProcessor : public ChannelProcessor {
public:
    // Safe to call from several threads at once, one channel each.
    bool Process(const ChannelTask& task, std::string& error) const override;
};

}  // namespace pluvex
