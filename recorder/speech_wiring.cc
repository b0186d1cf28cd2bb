// The recorder's live speech: one LiveSpeech per track, started in a task,
// attached to the track's 16 kHz tap on `work`, and given at most 4 s to
// finish when the recording ends.
#include <memory>

#include "base/channel.h"
#include "base/process.h"
#include "recorder/recorder.h"
#include "speech/commands.h"
#include "speech/live_speech.h"
#include "speech/locale.h"

namespace tavlo {

void Recorder::startSpeech(const std::string& locale) {
  if (!speechAvailable()) {
    log("speech: no speech model is installed");
    send(process, {{"t", "speech-off"}});
    return;
  }
  // The task only starts transcribers; every change to the recorder is
  // queued on `work`, where the recorder may be gone by then.
  std::weak_ptr<Recorder*> recorder = weak();
  startTask([&process = process, recorder, locale](TaskHandle&) {
    SpeechFramework* framework = speechFramework();
    auto resolved = speechLocale(locale, framework->installedLocales());
    if (!resolved) {
      log("speech: " + locale + " is not installed");
      send(process, {{"t", "speech-off"}});
      return;
    }
    int started = 0;
    for (std::string name : {"me", "them"}) {
      auto speech = std::make_shared<LiveSpeech>(process, name, *resolved);
      if (!speech->start()) continue;
      ++started;
      process.work->async([recorder, name, speech] {
        auto self = recorder.lock();
        if (!self) return;
        Recorder& r = **self;
        r.speech[name] = speech;
        TrackPtr track = name == "me" ? r.me : r.them;
        if (track)
          track->setPcmTap(
              [speech](const PcmBuffer& buffer, double atMs) { speech->feed(buffer, atMs); });
      });
    }
    if (!started) {
      send(process, {{"t", "speech-off"}});
      return;
    }
    log("speech: listening in " + resolved->bcp47());
    process.work->async([&process, recorder] {
      auto self = recorder.lock();
      if (!self) return;
      Event tracks = Event::array();
      for (const auto& [name, speech] : (*self)->speech) tracks.push_back(name);  // sorted
      send(process, {{"t", "speech-ready"}, {"tracks", tracks}});
    });
  });
}

void Recorder::finishSpeech(const GroupPtr& group) {
  if (!speechAvailable() || speech.empty()) return;
  group->enter();
  std::vector<std::shared_ptr<LiveSpeech>> all;
  for (const auto& [name, s] : speech)
    if (s) all.push_back(s);
  // Whichever comes first, the transcribers or the 4 s, leaves the group.
  // Both run on `work`, so the flag needs no lock.
  auto left = std::make_shared<bool>(false);
  auto leave = [group, left] {
    if (*left) return;
    *left = true;
    group->leave();
  };
  startTask([work = process.work, all, leave](TaskHandle&) {
    for (const auto& s : all) s->finish();
    work->async(leave);
  });
  process.work->after(4.0, [left, leave] {
    if (!*left) log("speech: the transcribers did not finish within 4 s; ending without them");
    leave();
  });
}

}  // namespace tavlo
