/*
 * Silences FFmpeg's logging once per process and turns FFmpeg error codes into readable text.
 */
#include "platform/media/av_text.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tavlo {

void quietFfmpeg() {
  // call_once lets concurrent first callers set the level just once; later calls return at once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tavlo
