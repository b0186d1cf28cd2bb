// The on-device speech framework of this build, on pocketsphinx.
//
// Models are folders under one root, one per locale, named by the locale
// (en-us): an acoustic model folder (the one holding "mdef"), a language model
// (*.lm.bin) and a pronunciation dictionary (*.dict). Installed locales are
// the folders found complete; supported ones are those and en-US, the model
// Debian packages. Nothing is ever downloaded.
//
// Each analyzer decodes on a thread of its own: it cuts utterances with an
// energy detector on 10 ms frames (300 ms of hang-over), reports the
// changing hypothesis as volatile results and each utterance's words as a
// final result, all timed by its own count of input samples.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/speech.h"

namespace tavlo {

// Where Debian's pocketsphinx-en-us puts its model.
inline const char* kSphinxModels = "/usr/share/pocketsphinx/model";

struct SphinxOptions {
  // Single-pass search: no utterance-end stalls, at some accuracy.
  bool fast = false;
};

std::unique_ptr<SpeechFramework> sphinxFramework(std::filesystem::path root,
                                                 SphinxOptions options = {});

}  // namespace tavlo
