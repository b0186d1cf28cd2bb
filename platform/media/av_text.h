// FFmpeg's messages, for the code that still calls FFmpeg's libraries.
#pragma once

#include <string>

namespace tavlo {

// Keeps FFmpeg's own messages off standard error: failures reach the log
// through our own lines. Safe to call any number of times.
void quietFfmpeg();

// FFmpeg's text for an AVERROR code.
std::string avErrorText(int code);

}  // namespace tavlo
