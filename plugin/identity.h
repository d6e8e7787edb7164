// How the plug-in names itself to the host and to the user.
#pragma once

// Display name in the host's menu and caption of every message box.
constexpr const char* kDisplayName = "Pluvexping";
constexpr const char* kDescription = "Pluvex too hot WAV";
constexpr const char* kCopyright = "Copyright (c) 2026 the Pluvex developers";
