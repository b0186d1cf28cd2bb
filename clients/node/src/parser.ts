// Splits the helper's standard output into events: one JSON line each, and
// after a `pcm` line exactly 4 x n bytes of little-endian float32 samples.
// Chunks may end anywhere, inside a line or inside a payload.
import { endianness } from "node:os";

import { HelperEvent, MalformedEvent, OtherEvent, PcmEvent, lineMeaning } from "./events";

/** Receives what the parser finds, in stream order. */
export interface ParserSink {
  event(event: HelperEvent): void;
  malformed(bad: MalformedEvent): void;
  /** A well-formed event of a kind this package does not know. */
  other?(event: OtherEvent): void;
}

/** The longest line kept whole (events are a few kilobytes at most). A
 * longer run of bytes without a line feed is reported in pieces of this
 * size, so garbage without line feeds cannot fill the host's memory. */
export const maxLineBytes = 1 << 20;

const littleEndian = endianness() === "LE";
const LF = 0x0a;

interface Payload {
  header: Buffer;
  track: PcmEvent["track"];
  ms: number;
  samples: Float32Array;
  bytes: Uint8Array;
  filled: number;
  bad: string | undefined;
}

export class EventParser {
  private readonly sink: ParserSink;
  private parts: Buffer[] = [];
  private partsLength = 0;
  // The line being gathered began as the tail of an overlong line.
  private overlong = false;
  private payload: Payload | undefined;

  constructor(sink: ParserSink) {
    this.sink = sink;
  }

  /** Feeds the next bytes of the stream. */
  push(data: Uint8Array): void {
    const chunk = Buffer.isBuffer(data)
      ? data
      : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    let pos = 0;
    while (pos < chunk.length) {
      const payload = this.payload;
      if (payload) {
        const take = Math.min(payload.bytes.length - payload.filled, chunk.length - pos);
        payload.bytes.set(chunk.subarray(pos, pos + take), payload.filled);
        payload.filled += take;
        pos += take;
        if (payload.filled === payload.bytes.length) {
          this.payload = undefined;
          this.completePcm(payload);
        }
        continue;
      }
      const lf = chunk.indexOf(LF, pos);
      if (lf < 0) {
        this.keepPartial(chunk.subarray(pos));
        break;
      }
      if (this.parts.length === 0) {
        this.line(chunk, pos, lf);
      } else {
        this.parts.push(chunk.subarray(pos, lf));
        const whole = Buffer.concat(this.parts, this.partsLength + (lf - pos));
        this.parts = [];
        this.partsLength = 0;
        this.line(whole, 0, whole.length);
      }
      pos = lf + 1;
    }
  }

  /** The stream has ended: reports an unfinished line or payload. */
  end(): void {
    const payload = this.payload;
    if (payload) {
      this.payload = undefined;
      this.sink.malformed({
        t: "malformed",
        reason: `the stream ended ${payload.filled} bytes into a pcm payload of ${payload.bytes.length}`,
        bytes: Buffer.concat([payload.header, Buffer.from([LF]), payload.bytes.subarray(0, payload.filled)]),
      });
    }
    if (this.partsLength > 0 || this.overlong) {
      const bytes = Buffer.concat(this.parts, this.partsLength);
      this.parts = [];
      this.partsLength = 0;
      this.overlong = false;
      this.sink.malformed({ t: "malformed", reason: "the stream ended inside a line", bytes });
    }
  }

  private keepPartial(rest: Buffer): void {
    // Copied: the caller may reuse its buffer.
    this.parts.push(Buffer.from(rest));
    this.partsLength += rest.length;
    if (this.partsLength >= maxLineBytes) {
      const bytes = Buffer.concat(this.parts, this.partsLength);
      this.parts = [];
      this.partsLength = 0;
      this.overlong = true;
      this.sink.malformed({ t: "malformed", reason: `a line longer than ${maxLineBytes} bytes`, bytes });
    }
  }

  private line(buf: Buffer, start: number, end: number): void {
    const bad = (reason: string) =>
      this.sink.malformed({ t: "malformed", reason, bytes: Buffer.from(buf.subarray(start, end)) });
    if (this.overlong) {
      this.overlong = false;
      return bad(`the end of a line longer than ${maxLineBytes} bytes`);
    }
    let value: unknown;
    try {
      value = JSON.parse(buf.toString("utf8", start, end));
    } catch {
      return bad("not JSON");
    }
    const meaning = lineMeaning(value);
    switch (meaning.kind) {
      case "bad":
        return bad(meaning.reason);
      case "other":
        return this.sink.other?.(meaning.event);
      case "event":
        return this.sink.event(meaning.event);
      case "pcm": {
        const samples = new Float32Array(meaning.n);
        this.payload = {
          header: Buffer.from(buf.subarray(start, end)),
          track: meaning.track,
          ms: meaning.ms,
          samples,
          bytes: new Uint8Array(samples.buffer),
          filled: 0,
          bad: meaning.bad,
        };
      }
    }
  }

  private completePcm(p: Payload): void {
    if (p.bad !== undefined) {
      this.sink.malformed({
        t: "malformed",
        reason: p.bad,
        bytes: Buffer.concat([p.header, Buffer.from([LF]), p.bytes]),
      });
      return;
    }
    if (!littleEndian) Buffer.from(p.bytes.buffer).swap32();
    this.sink.event({ t: "pcm", track: p.track, ms: p.ms, n: p.samples.length, samples: p.samples });
  }
}
