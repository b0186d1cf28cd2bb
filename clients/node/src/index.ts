// tavlo-audio for hosts: start the helper, read its events, send it commands.
export {
  HelperEvent,
  LevelEvent,
  MalformedEvent,
  MicEvent,
  OtherEvent,
  PcmEvent,
  SpeechEvent,
  SpeechOffEvent,
  SpeechReadyEvent,
  SpeechWord,
  TrackName,
  WarnCode,
  WarnEvent,
  WriterFedEvent,
  maxPcmSamples,
} from "./events";
export { EventParser, ParserSink, maxLineBytes } from "./parser";
export { ExitStatus, HelperError, HelperOptions, helperPath } from "./helper";
export { Recording, RecordingEvents, RecordOptions, record } from "./record";
export {
  CompactReport,
  CompactTrack,
  InspectReport,
  InspectTrack,
  OneShotOptions,
  SpeechInstallReport,
  SpeechLocales,
  compact,
  decode,
  inspect,
  join,
  speechFile,
  speechInstall,
  speechLocales,
} from "./oneshot";
