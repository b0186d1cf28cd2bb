// The event parser on a real recording's standard output, cut into chunks
// of every size, and on lines that are not events.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, test } from "node:test";

import { EventParser, maxLineBytes, maxPcmSamples } from "../dist/index.js";
import { bin, needPulse, player, scratch, speechFileOf, toneFile, waitFor } from "./support.mjs";

/** Everything the parser reports, in order, for `chunks`. */
function parsed(chunks) {
  const out = [];
  const parser = new EventParser({
    event: (e) => out.push(e),
    malformed: (m) => out.push(m),
    other: (o) => out.push({ other: o }),
  });
  for (const c of chunks) parser.push(c);
  parser.end();
  return out;
}

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** `bytes` cut at random places; the largest piece is `most` bytes. Copies,
 * so that no piece shares memory with another. */
function randomChunks(bytes, random, most) {
  const chunks = [];
  for (let at = 0; at < bytes.length; ) {
    const n = 1 + Math.floor(random() * most);
    chunks.push(Buffer.from(bytes.subarray(at, at + n)));
    at += n;
  }
  return chunks;
}

/** The events of `bytes` by the plainest reading of the framing, written
 * apart from the parser to check it: line, JSON, and 4 x n bytes after pcm. */
function plainReading(bytes) {
  const events = [];
  let at = 0;
  while (at < bytes.length) {
    const lf = bytes.indexOf(0x0a, at);
    assert.ok(lf >= 0, `a line at ${at} without its line feed`);
    const e = JSON.parse(bytes.toString("utf8", at, lf));
    at = lf + 1;
    if (e.t === "pcm") {
      const samples = new Float32Array(e.n);
      for (let i = 0; i < e.n; i++) samples[i] = bytes.readFloatLE(at + 4 * i);
      at += 4 * e.n;
      assert.ok(at <= bytes.length, "a payload past the end");
      events.push({ ...e, samples });
    } else {
      events.push(e);
    }
  }
  return events;
}

/** Standard output of a real `record` of a few seconds with speech, tones on
 * both tracks, a pause and a change of microphone. */
async function recordedStdout(t) {
  const dir = scratch(t);
  const talk = player("micfeed", speechFileOf(join(dir, "talk.wav"), "hello world, this is the host test"));
  const tone = player("speakers", toneFile(join(dir, "tone.wav"), { seconds: 2, freq: 660 }), {
    unrelated: true,
  });
  t.after(() => {
    talk.stop();
    tone.stop();
  });
  const child = spawn(bin, ["record", "--dir", join(dir, "rec"), "--speech", "en-US"], {
    stdio: ["pipe", "pipe", "ignore"],
  });
  const chunks = [];
  child.stdout.on("data", (c) => chunks.push(c));
  const closed = new Promise((resolve) => child.on("close", resolve));
  t.after(() => child.kill());
  const has = (text) => Buffer.concat(chunks).includes(text);
  // The transcribers load their models before they listen.
  await waitFor("speech-ready", () => has('"t":"speech-ready"'), 60);
  for (const [wait, line] of [
    [1500, "pause"],
    [500, "resume"],
    [1000, "mic auto"],
  ]) {
    await sleep(wait);
    child.stdin.write(`${line}\n`);
  }
  await waitFor("a transcript", () => has('"t":"speech","'), 30);
  child.stdin.end("stop\n");
  assert.equal(await closed, 0);
  return Buffer.concat(chunks);
}

describe("parser", () => {
  test("a real recording parses the same in random chunks as whole", async (t) => {
    if (!needPulse(t)) return;
    const bytes = await recordedStdout(t);
    const whole = parsed([bytes]);

    assert.deepEqual(whole, plainReading(bytes));
    const kinds = new Set(whole.map((e) => (e.t === "pcm" ? `pcm ${e.track}` : e.t)));
    for (const kind of ["pcm me", "pcm them", "level", "mic", "speech-ready", "speech"])
      assert.ok(kinds.has(kind), `the recording has ${kind} (it has ${[...kinds].join(", ")})`);

    for (let seed = 1; seed <= 40; seed++) {
      const random = mulberry32(seed);
      const most = [3, 64, 6500, 70000][seed % 4];
      const pieces = parsed(randomChunks(bytes, random, most));
      assert.deepEqual(pieces, whole, `seed ${seed}, pieces of up to ${most} bytes`);
    }
  });

  test("pcm samples are read as little-endian float32 wherever the payload starts", () => {
    const values = [0, 0.5, -1, 1, 1e-7, -0.25];
    const payload = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => payload.writeFloatLE(v, 4 * i));
    const line = Buffer.from(`{"ms":1500,"n":${values.length},"t":"pcm","track":"them"}\n`);
    for (const prefix of ["", "\n", "x\n", "ab\n"]) {
      const bytes = Buffer.concat([Buffer.from(prefix), line, payload]);
      const events = parsed([bytes]).filter((e) => e.t === "pcm");
      assert.equal(events.length, 1);
      assert.deepEqual(events[0], {
        t: "pcm",
        track: "them",
        ms: 1500,
        n: values.length,
        samples: Float32Array.from(values),
      });
    }
  });

  const level = '{"me":0.5,"t":"level","them":0.25}';
  const levelEvent = { t: "level", me: 0.5, them: 0.25 };
  const pcmLine = (n, extra = "") => `{"ms":100,"n":${n},"t":"pcm","track":"me"${extra}}`;
  const floats = (n) => Buffer.alloc(4 * n, 0x3f);

  // Each case sits between two good events; the parser reports the bytes
  // that did not parse and goes on with the next line. A `framed` case ends
  // with its payload, which the next event follows directly.
  const cases = [
    { name: "text", bad: "hello", reason: /not JSON/ },
    { name: "an empty line", bad: "", reason: /not JSON/ },
    { name: "a JSON array", bad: "[1,2]", reason: /not a JSON object/ },
    { name: "a JSON string", bad: '"level"', reason: /not a JSON object/ },
    { name: "null", bad: "null", reason: /not a JSON object/ },
    { name: "no t", bad: '{"me":1,"them":1}', reason: /no event kind/ },
    { name: "a t that is a number", bad: '{"t":5}', reason: /no event kind/ },
    { name: "a level of text", bad: '{"me":"loud","t":"level","them":0}', reason: /level event/ },
    { name: "a mic with a numeric uid", bad: '{"name":null,"t":"mic","uid":7}', reason: /mic event/ },
    { name: "a warn without code", bad: '{"t":"warn"}', reason: /warn event/ },
    {
      name: "a speech word without times",
      bad: '{"endMs":2,"final":true,"startMs":1,"t":"speech","text":"hi","track":"me","words":[{"text":"hi"}]}',
      reason: /speech event/,
    },
    { name: "speech-ready with a third track", bad: '{"t":"speech-ready","tracks":["me","you"]}', reason: /speech-ready/ },
    { name: "half a line", bad: '{"me":0.5,"t":"lev', reason: /not JSON/ },
    { name: "pcm with n 0", bad: pcmLine(0), reason: /sample count/ },
    { name: "pcm with n -4", bad: pcmLine(-4), reason: /sample count/ },
    { name: "pcm with n 1.5", bad: pcmLine(1.5), reason: /sample count/ },
    { name: 'pcm with n "4"', bad: pcmLine('"4"'), reason: /sample count/ },
    { name: "pcm with n too large", bad: pcmLine(maxPcmSamples + 1), reason: /sample count/ },
    // With a usable n the payload is skipped with its line.
    {
      name: "pcm of another track, with its payload",
      bad: Buffer.concat([Buffer.from('{"ms":1,"n":3,"t":"pcm","track":"you"}\n'), floats(3)]),
      reason: /track or ms/,
      framed: true,
    },
    {
      name: "pcm without ms, with a payload holding line feeds",
      bad: Buffer.concat([Buffer.from('{"n":2,"t":"pcm","track":"me"}\n'), Buffer.alloc(8, 0x0a)]),
      reason: /track or ms/,
      framed: true,
    },
  ];

  test("a line that is not an event is reported with its bytes, and parsing goes on", () => {
    for (const c of cases) {
      const bad = Buffer.isBuffer(c.bad) ? c.bad : Buffer.from(c.bad);
      const bytes = Buffer.concat([
        Buffer.from(`${level}\n`),
        bad,
        Buffer.from(`${c.framed ? "" : "\n"}${pcmLine(2)}\n`),
        floats(2),
        Buffer.from(`${level}\n`),
      ]);
      for (const [how, chunks] of [
        ["whole", [bytes]],
        ["byte by byte", [...bytes].map((b) => Buffer.from([b]))],
      ]) {
        const out = parsed(chunks);
        const what = `${c.name}, ${how}`;
        assert.equal(out.length, 4, `${what}: ${JSON.stringify(out)}`);
        assert.deepEqual(out[0], levelEvent, what);
        assert.equal(out[1].t, "malformed", what);
        assert.match(out[1].reason, c.reason, what);
        assert.deepEqual(out[1].bytes, bad, what);
        assert.equal(out[2].t, "pcm", what);
        assert.deepEqual(out[2].samples, new Float32Array(floats(2).buffer.slice(0, 8)), what);
        assert.deepEqual(out[3], levelEvent, what);
      }
    }
  });

  test("a stream that ends inside a line or a payload reports what is left", () => {
    const head = pcmLine(4);
    const ends = [
      { name: "inside a line", tail: Buffer.from('{"me":0.5,"t":"lev'), reason: /inside a line/ },
      {
        name: "inside a payload",
        tail: Buffer.concat([Buffer.from(`${head}\n`), floats(4).subarray(0, 9)]),
        reason: /9 bytes into a pcm payload of 16/,
      },
      {
        name: "right after a pcm line",
        tail: Buffer.from(`${head}\n`),
        reason: /0 bytes into a pcm payload of 16/,
      },
    ];
    for (const e of ends) {
      const bytes = Buffer.concat([Buffer.from(`${level}\n`), e.tail]);
      for (const chunks of [[bytes], [...bytes].map((b) => Buffer.from([b]))]) {
        const out = parsed(chunks);
        assert.equal(out.length, 2, e.name);
        assert.deepEqual(out[0], levelEvent, e.name);
        assert.equal(out[1].t, "malformed", e.name);
        assert.match(out[1].reason, e.reason, e.name);
        assert.deepEqual(out[1].bytes, e.tail, e.name);
      }
    }
  });

  test("an event of an unknown kind is passed on as other, not as malformed", () => {
    const out = parsed([Buffer.from(`{"t":"future","x":[1]}\n${level}\n`)]);
    assert.deepEqual(out, [{ other: { t: "future", x: [1] } }, levelEvent]);
  });

  test("a run of bytes without a line feed is reported in bounded pieces", () => {
    const long = Buffer.alloc(maxLineBytes * 2 + 123, 0x78);
    const bytes = Buffer.concat([long, Buffer.from(`\n${level}\n`)]);
    for (const size of [65536, 1000003]) {
      const chunks = [];
      for (let at = 0; at < bytes.length; at += size) chunks.push(bytes.subarray(at, at + size));
      const out = parsed(chunks);
      const bad = out.filter((e) => e.t === "malformed");
      assert.ok(bad.length >= 2, `chunks of ${size}: ${bad.length} pieces`);
      for (const b of bad) assert.ok(b.bytes.length < maxLineBytes + size, `a piece of ${b.bytes.length}`);
      assert.deepEqual(Buffer.concat(bad.map((b) => b.bytes)), long);
      assert.deepEqual(out[out.length - 1], levelEvent);
    }
  });
});
