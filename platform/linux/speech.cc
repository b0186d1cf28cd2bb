// The shipped program transcribes with pocketsphinx and the models of the
// system's packages.
#include "platform/sphinx/speech_sphinx.h"

namespace tavlo {

SpeechFramework* speechFramework() {
  static SpeechFramework* framework = sphinxFramework(kSphinxModels).release();
  return framework;
}

}  // namespace tavlo
