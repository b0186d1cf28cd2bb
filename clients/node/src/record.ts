// `record`: a running recording, its events and its commands.
import { ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { resolve } from "node:path";

import {
  LevelEvent,
  MalformedEvent,
  MicEvent,
  OtherEvent,
  PcmEvent,
  SpeechEvent,
  SpeechOffEvent,
  SpeechReadyEvent,
  WarnEvent,
  WriterFedEvent,
} from "./events";
import { ExitStatus, HelperOptions, closed, eachLine, executable, startHelper } from "./helper";
import { EventParser } from "./parser";

export interface RecordOptions extends HelperOptions {
  /** The recording directory; created by the helper if missing. */
  dir: string;
  /** Part number of a continued recording (1 or more); 0 or absent for the first. */
  part?: number;
  /** Where part `part` starts in the whole recording, in milliseconds. */
  startMs?: number;
  /** Unique id of the microphone to use; absent for the system default. */
  mic?: string;
  /** Locale to transcribe live, for example "en-US". */
  speech?: string;
  /** Takes what the speakers play out of the microphone's track ("me"), for
   * users without headphones; off when absent. */
  echoCancel?: boolean;
}

/** The events of a recording, by name, with their listeners' arguments. */
export interface RecordingEvents {
  pcm: [event: PcmEvent];
  level: [event: LevelEvent];
  mic: [event: MicEvent];
  warn: [event: WarnEvent];
  speech: [event: SpeechEvent];
  "speech-ready": [event: SpeechReadyEvent];
  "speech-off": [event: SpeechOffEvent];
  "writer-fed": [event: WriterFedEvent];
  /** Bytes on standard output that were not an event; parsing went on after them. */
  malformed: [event: MalformedEvent];
  /** An event of a kind this package does not know. */
  other: [event: OtherEvent];
  /** One line the helper wrote on standard error. */
  log: [line: string];
}

type Listener<K extends keyof RecordingEvents> = (...args: RecordingEvents[K]) => void;

export interface Recording {
  on<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  once<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  off<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  addListener<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  removeListener<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  prependListener<K extends keyof RecordingEvents>(event: K, listener: Listener<K>): this;
  emit<K extends keyof RecordingEvents>(event: K, ...args: RecordingEvents[K]): boolean;
}

/** A running `record`. Events are emitted as they arrive; standard output and
 * standard error are always read, whether or not anyone listens. */
export class Recording extends EventEmitter {
  /** The helper's process id. */
  readonly pid: number | undefined;
  /** Settles when the helper has exited and every event has been emitted.
   * Rejects only when the helper could not be started. */
  readonly done: Promise<ExitStatus>;
  private readonly child: ChildProcess;
  private ended = false;

  /** @internal Use `record()`. */
  constructor(child: ChildProcess) {
    super();
    this.child = child;
    this.pid = child.pid;
    this.done = closed(child);
    // Handled here, so a host that never awaits `done` is not ended by an
    // unhandled rejection; whoever awaits it still sees the error.
    const over = () => {
      this.ended = true;
    };
    this.done.then(over, over);

    const parser = new EventParser({
      event: (event) => this.emit(event.t, event as never),
      malformed: (bad) => this.emit("malformed", bad),
      other: (event) => this.emit("other", event),
    });
    child.stdout!.on("data", (chunk: Buffer) => parser.push(chunk));
    child.stdout!.on("end", () => parser.end());
    eachLine(child.stderr!, (line) => this.emit("log", line));
    // Writing to a helper that has gone fails with EPIPE; `done` tells why it went.
    child.stdin!.on("error", () => {
      this.ended = true;
    });
  }

  /** Stops capturing; the paused span becomes silence in both files. False
   * when the recording has ended. */
  pause(): boolean {
    return this.command("pause");
  }

  /** Captures again after `pause`. */
  resume(): boolean {
    return this.command("resume");
  }

  /** Switches to the microphone with this unique id, or back to the system
   * default with "auto". A `mic` event answers. */
  chooseMic(uid: string): boolean {
    const id = uid.trim();
    if (id.length === 0 || /[\r\n]/.test(id))
      throw new TypeError("chooseMic: a microphone id is one non-empty line");
    return this.command(`mic ${id}`);
  }

  /** Ends the recording: the helper sends its last samples, closes both files
   * and exits. Resolves as `done`. */
  stop(): Promise<ExitStatus> {
    if (this.command("stop")) this.child.stdin!.end();
    return this.done;
  }

  private command(line: string): boolean {
    const stdin = this.child.stdin!;
    if (this.ended || !stdin.writable) return false;
    stdin.write(`${line}\n`);
    return true;
  }
}

/** Starts recording into `options.dir`. Throws at once when the helper is
 * not found or an option cannot be passed on. */
export function record(options: RecordOptions): Recording {
  const bin = executable(options);
  const args = ["record", "--dir", resolve(options.dir)];
  if (options.part !== undefined) {
    if (!Number.isSafeInteger(options.part) || options.part < 0)
      throw new TypeError("record: part is a whole number from 0");
    args.push("--part", String(options.part));
  }
  if (options.startMs !== undefined) {
    if (!Number.isFinite(options.startMs) || options.startMs < 0)
      throw new TypeError("record: startMs is a finite number from 0");
    args.push("--start-ms", String(options.startMs));
  }
  // The helper takes an option's value from the first word equal to the
  // option's name, so a value must not look like an option.
  for (const [name, value] of [
    ["--speech", options.speech],
    ["--mic", options.mic],
  ] as const) {
    if (value === undefined) continue;
    if (value.length === 0 || value.startsWith("--"))
      throw new TypeError(`record: ${name} ${JSON.stringify(value)} cannot be passed on`);
    args.push(name, value);
  }
  if (options.echoCancel !== undefined) {
    if (typeof options.echoCancel !== "boolean") throw new TypeError("record: echoCancel is true or false");
    if (options.echoCancel) args.push("--echo-cancel");
  }
  return new Recording(startHelper(bin, args, options, "pipe"));
}
