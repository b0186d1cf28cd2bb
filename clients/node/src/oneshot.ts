// The one-shot commands: run the helper to its end and read its report.
import { endianness } from "node:os";
import { resolve } from "node:path";

import { MalformedEvent, SpeechEvent, TrackName } from "./events";
import {
  ExitStatus,
  HelperError,
  HelperOptions,
  closed,
  eachLine,
  executable,
  startHelper,
} from "./helper";
import { EventParser } from "./parser";

export interface OneShotOptions extends HelperOptions {
  /** Called with each line the helper writes on standard error as it comes. */
  onLog?: (line: string) => void;
}

/** Format of one track file, as `inspect` reports it. */
export interface InspectTrack {
  /** Four-character code as a number; HE-AAC is 1633772392 ('aach'). */
  formatID: number;
  sampleRate: number;
  channels: number;
  bitsPerSecond: number;
  durationMs: number;
}

export interface InspectReport {
  /** The longest track, rounded up to a whole millisecond; 0 without tracks. */
  durationMs: number;
  /** A member for each track file whose format could be read. */
  tracks: Partial<Record<TrackName, InspectTrack>>;
}

export interface CompactTrack {
  sourceMs: number;
  outputMs: number;
}

export interface CompactReport {
  me: CompactTrack;
  them: CompactTrack;
}

export interface SpeechLocales {
  /** False where this helper build has no transcriber. */
  available: boolean;
  supported: string[];
  installed: string[];
}

export interface SpeechInstallReport {
  installed: boolean;
}

interface Run {
  args: string[];
  exit: ExitStatus;
  stdout: Buffer;
  log: string[];
}

function failure(run: Run, what?: string): HelperError {
  const how =
    run.exit.status !== null ? `exit status ${run.exit.status}` : `signal ${run.exit.signal}`;
  const last = run.log.length > 0 ? `: ${run.log[run.log.length - 1]}` : "";
  const message = what ?? `failed (${how})${last}`;
  return new HelperError(
    `tavlo-audio ${run.args[0]} ${message}`,
    run.args,
    run.exit,
    run.log,
    what ? run.stdout : undefined,
  );
}

async function run(args: string[], options: OneShotOptions): Promise<Run> {
  const bin = executable(options);
  const child = startHelper(bin, args, options, "ignore");
  const exit = closed(child);
  const chunks: Buffer[] = [];
  child.stdout!.on("data", (chunk: Buffer) => chunks.push(chunk));
  const log: string[] = [];
  eachLine(child.stderr!, (line) => {
    log.push(line);
    options.onLog?.(line);
  });
  return { args, exit: await exit, stdout: Buffer.concat(chunks), log };
}

/** Runs a command whose answer is one JSON line; `valid` checks its shape. */
async function report<T>(
  args: string[],
  options: OneShotOptions,
  valid: (value: unknown) => value is T,
): Promise<T> {
  const r = await run(args, options);
  if (r.exit.status !== 0) throw failure(r);
  let value: unknown;
  try {
    value = JSON.parse(r.stdout.toString("utf8"));
  } catch {
    throw failure(r, "wrote a report that is not JSON");
  }
  if (!valid(value)) throw failure(r, "wrote a report of an unexpected shape");
  return value;
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isStrings = (v: unknown): v is string[] =>
  Array.isArray(v) && v.every((s) => typeof s === "string");

function isInspectTrack(v: unknown): v is InspectTrack {
  return (
    isObject(v) &&
    isNumber(v.formatID) &&
    isNumber(v.sampleRate) &&
    isNumber(v.channels) &&
    isNumber(v.bitsPerSecond) &&
    isNumber(v.durationMs)
  );
}

function isInspectReport(v: unknown): v is InspectReport {
  if (!isObject(v) || !isNumber(v.durationMs) || !isObject(v.tracks)) return false;
  const tracks = v.tracks;
  return Object.keys(tracks).every(
    (name) => (name === "me" || name === "them") && isInspectTrack(tracks[name]),
  );
}

const isCompactTrack = (v: unknown): v is CompactTrack =>
  isObject(v) && isNumber(v.sourceMs) && isNumber(v.outputMs);

const isCompactReport = (v: unknown): v is CompactReport | null =>
  v === null || (isObject(v) && isCompactTrack(v.me) && isCompactTrack(v.them));

const isSpeechLocales = (v: unknown): v is SpeechLocales =>
  isObject(v) &&
  typeof v.available === "boolean" &&
  isStrings(v.supported) &&
  isStrings(v.installed);

const isSpeechInstall = (v: unknown): v is SpeechInstallReport =>
  isObject(v) && typeof v.installed === "boolean";

/** Format and duration of each track of a finished (joined) recording. */
export function inspect(dir: string, options: OneShotOptions = {}): Promise<InspectReport> {
  return report(["inspect", "--dir", resolve(dir)], options, isInspectReport);
}

/** Joins the parts of a recording into one file per track. */
export async function join(dir: string, options: OneShotOptions = {}): Promise<void> {
  const r = await run(["join", "--dir", resolve(dir)], options);
  if (r.exit.status !== 0) throw failure(r);
}

/** Writes a compact copy of a finished recording into `out`; null when both
 * tracks were compact already and nothing was written. */
export function compact(
  dir: string,
  out: string,
  options: OneShotOptions = {},
): Promise<CompactReport | null> {
  return report(["compact", "--dir", resolve(dir), "--out", resolve(out)], options, isCompactReport);
}

/** The audio of `file` as 16 kHz mono samples. */
export async function decode(file: string, options: OneShotOptions = {}): Promise<Float32Array> {
  const r = await run(["decode", resolve(file)], options);
  if (r.exit.status !== 0) throw failure(r);
  if (r.stdout.length % 4 !== 0) throw failure(r, "wrote a part of a sample");
  const samples = new Float32Array(r.stdout.length / 4);
  const bytes = new Uint8Array(samples.buffer);
  bytes.set(r.stdout);
  if (endianness() !== "LE") Buffer.from(samples.buffer).swap32();
  return samples;
}

/** The transcription locales the helper supports and has installed. */
export function speechLocales(options: OneShotOptions = {}): Promise<SpeechLocales> {
  return report(["speech-locales"], options, isSpeechLocales);
}

/** Installs the speech model of `locale` if it can; says whether it is installed. */
export function speechInstall(
  locale: string,
  options: OneShotOptions = {},
): Promise<SpeechInstallReport> {
  return report(["speech-install", locale], options, isSpeechInstall);
}

/** Transcribes an audio file. The helper starts with the first `next()`;
 * ending the loop early stops it. After the last event the iterator throws a
 * `HelperError` when the helper failed. Times count from the file's start. */
export async function* speechFile(
  locale: string,
  file: string,
  options: OneShotOptions = {},
): AsyncGenerator<SpeechEvent | MalformedEvent, void, undefined> {
  const args = ["speech-file", locale, resolve(file)];
  const bin = executable(options);
  const child = startHelper(bin, args, options, "ignore");
  const queue: (SpeechEvent | MalformedEvent)[] = [];
  let wake: (() => void) | undefined;
  const arrived = () => {
    wake?.();
    wake = undefined;
  };
  const parser = new EventParser({
    event: (event) => {
      if (event.t === "speech") queue.push(event);
      arrived();
    },
    malformed: (bad) => {
      queue.push(bad);
      arrived();
    },
  });
  child.stdout!.on("data", (chunk: Buffer) => parser.push(chunk));
  child.stdout!.on("end", () => parser.end());
  const log: string[] = [];
  eachLine(child.stderr!, (line) => {
    log.push(line);
    options.onLog?.(line);
  });
  let over = false;
  const exit = closed(child);
  exit.then(
    () => {
      over = true;
      arrived();
    },
    () => {
      over = true;
      arrived();
    },
  );

  try {
    let next = 0;
    for (;;) {
      if (next < queue.length) {
        const item = queue[next]!;
        queue[next++] = undefined as never;
        if (next > 1024) {
          queue.splice(0, next);
          next = 0;
        }
        yield item;
        continue;
      }
      if (over) break;
      await new Promise<void>((r) => {
        wake = r;
      });
    }
    const status = await exit;
    if (status.status !== 0) throw failure({ args, exit: status, stdout: Buffer.alloc(0), log });
  } finally {
    if (!over) child.kill();
  }
}
