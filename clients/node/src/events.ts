// The events the helper writes on standard output, as the host receives them,
// and the checks that turn a parsed JSON line into one of them.

export type TrackName = "me" | "them";

/** 16 kHz mono samples of one track. `ms` is recording milliseconds (the
 * part's `startMs` included) of the first sample. */
export interface PcmEvent {
  t: "pcm";
  track: TrackName;
  ms: number;
  n: number;
  samples: Float32Array;
}

/** Loudness of each track since the previous `level`, 0 to 1; both 0 while paused. */
export interface LevelEvent {
  t: "level";
  me: number;
  them: number;
}

export type WarnCode = "no-mic" | "mic-gone" | "no-system-audio" | "device-changed";

export interface WarnEvent {
  t: "warn";
  /** One of `WarnCode`; a newer helper may send codes this package does not know. */
  code: WarnCode | (string & {});
}

/** The microphone in use. `uid` is the chosen one, null for the system default. */
export interface MicEvent {
  t: "mic";
  uid: string | null;
  name: string | null;
}

export interface SpeechWord {
  text: string;
  startMs: number;
  endMs: number;
}

/** A transcript result. During `record` the times are program milliseconds of
 * this run (without `startMs`); `speechFile` counts from the file's start. */
export interface SpeechEvent {
  t: "speech";
  track: TrackName;
  final: boolean;
  startMs: number;
  endMs: number;
  text: string;
  words: SpeechWord[];
}

export interface SpeechReadyEvent {
  t: "speech-ready";
  tracks: TrackName[];
}

export interface SpeechOffEvent {
  t: "speech-off";
}

export interface WriterFedEvent {
  t: "writer-fed";
  inputMs: number;
  fragmentMs: number;
}

/** Every event the helper sends. */
export type HelperEvent =
  | PcmEvent
  | LevelEvent
  | WarnEvent
  | MicEvent
  | SpeechEvent
  | SpeechReadyEvent
  | SpeechOffEvent
  | WriterFedEvent;

/** Bytes on standard output that were not an event: a line that is not an
 * event of a known shape, an unfinished line at the end, or a `pcm` payload
 * that the stream ended inside. Parsing goes on after them. */
export interface MalformedEvent {
  t: "malformed";
  reason: string;
  bytes: Buffer;
}

/** A well-formed line whose `t` this package does not know (a newer helper). */
export interface OtherEvent {
  t: string;
  [key: string]: unknown;
}

type Json = Record<string, unknown>;

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isString = (v: unknown): v is string => typeof v === "string";
const isTrack = (v: unknown): v is TrackName => v === "me" || v === "them";
const isNullableString = (v: unknown): v is string | null => v === null || isString(v);

function isWord(v: unknown): v is SpeechWord {
  if (typeof v !== "object" || v === null) return false;
  const w = v as Json;
  return isString(w.text) && isNumber(w.startMs) && isNumber(w.endMs);
}

/** For each known kind, whether a parsed line has the keys that kind needs.
 * `pcm` is checked by the parser, which needs `n` before it can go on. */
const shapes: Record<string, (e: Json) => boolean> = {
  level: (e) => isNumber(e.me) && isNumber(e.them),
  warn: (e) => isString(e.code),
  mic: (e) => isNullableString(e.uid) && isNullableString(e.name),
  speech: (e) =>
    isTrack(e.track) &&
    typeof e.final === "boolean" &&
    isNumber(e.startMs) &&
    isNumber(e.endMs) &&
    isString(e.text) &&
    Array.isArray(e.words) &&
    e.words.every(isWord),
  "speech-ready": (e) => Array.isArray(e.tracks) && e.tracks.every(isTrack),
  "speech-off": () => true,
  "writer-fed": (e) => isNumber(e.inputMs) && isNumber(e.fragmentMs),
};

/** The largest `pcm` payload accepted, in samples (about 17 minutes at
 * 16 kHz; the helper sends 1600 at most). A larger `n` is malformed rather
 * than an allocation that could take the host down. */
export const maxPcmSamples = 1 << 24;

/** What a parsed line is: a `pcm` header (its payload follows; `bad` when
 * the header can be skipped with its payload but is not a usable event), a
 * complete event, or the reason it is not one. */
export type LineMeaning =
  | { kind: "pcm"; track: TrackName; ms: number; n: number; bad?: string }
  | { kind: "event"; event: Exclude<HelperEvent, PcmEvent> }
  | { kind: "other"; event: OtherEvent }
  | { kind: "bad"; reason: string };

export function lineMeaning(value: unknown): LineMeaning {
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return { kind: "bad", reason: "not a JSON object" };
  const e = value as Json;
  if (!isString(e.t)) return { kind: "bad", reason: "no event kind" };
  if (e.t === "pcm") {
    const n = e.n;
    if (!Number.isSafeInteger(n) || (n as number) < 1 || (n as number) > maxPcmSamples)
      return { kind: "bad", reason: "pcm without a usable sample count" };
    if (!isTrack(e.track) || !isNumber(e.ms))
      return { kind: "pcm", track: "me", ms: 0, n: n as number, bad: "pcm without track or ms" };
    return { kind: "pcm", track: e.track, ms: e.ms, n: n as number };
  }
  const shape = shapes[e.t];
  if (!shape) return { kind: "other", event: e as OtherEvent };
  if (!shape(e)) return { kind: "bad", reason: `${e.t} event of an unexpected shape` };
  return { kind: "event", event: e as unknown as Exclude<HelperEvent, PcmEvent> };
}
