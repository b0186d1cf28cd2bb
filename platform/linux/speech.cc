// The shipped program transcribes with pocketsphinx: the models of a
// relocatable bundle (`share/pocketsphinx/model` beside the executable's
// `bin/`), else those of the system's packages.
#include <filesystem>
#include <string>

#include "platform/linux/backend.h"
#include "platform/sphinx/speech_sphinx.h"

namespace tavlo {
namespace {

std::string modelsFolder() {
  std::string dir = programDir();
  std::string bundled = dir + "/../share/pocketsphinx/model";
  std::error_code ec;
  if (!dir.empty() && std::filesystem::is_directory(bundled, ec)) return bundled;
  return kSphinxModels;
}

}  // namespace

SpeechFramework* speechFramework() {
  static SpeechFramework* framework = sphinxFramework(modelsFolder()).release();
  return framework;
}

}  // namespace tavlo
