// The one-shot calls on recording directories made here, their reports and
// their failures.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, readdirSync, writeFileSync } from "node:fs";
import { join as joinPath } from "node:path";
import { describe, test } from "node:test";

import {
  HelperError,
  compact,
  decode,
  inspect,
  join,
  speechFile,
  speechInstall,
  speechLocales,
} from "../dist/index.js";
import { bin, probe, rms, scratch, speechFileOf, toneFile, waitFor } from "./support.mjs";

const HE_AAC = 1633772392; // 'aach'
const AAC_LC = 1633772320; // 'aac '

/** An AAC-LC file of a sine at 128 kb/s, as another program would write it. */
function aacFile(path, seconds, freq = 440) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y", "-f", "lavfi", "-i", `sine=frequency=${freq}:sample_rate=48000:duration=${seconds}`,
    "-c:a", "aac", "-b:a", "128k", "-ac", "1", path,
  ]);
  return path;
}

/** A directory holding `files`: name to seconds of AAC, or to text. */
function recordingDir(t, files) {
  const dir = scratch(t);
  for (const [name, what] of Object.entries(files)) {
    if (typeof what === "number") aacFile(joinPath(dir, name), what, name.startsWith("me") ? 440 : 660);
    else writeFileSync(joinPath(dir, name), what);
  }
  return dir;
}

/** A helper stand-in that writes `stdout` and exits with `status`, for output
 * the real helper never writes. */
function stubHelper(t, stdout, status = 0) {
  const dir = scratch(t);
  const path = joinPath(dir, "stub-helper");
  writeFileSync(joinPath(dir, "out"), stdout);
  writeFileSync(path, `#!/bin/sh\ncat '${joinPath(dir, "out")}'\necho 'stub: done' >&2\nexit ${status}\n`);
  chmodSync(path, 0o755);
  return path;
}

/** The HelperError `promise` rejects with, after checking its status and
 * that its log holds `line`. */
async function failsWith(promise, status, line) {
  let error;
  await assert.rejects(promise, (e) => {
    error = e;
    return e instanceof HelperError;
  });
  assert.equal(error.status, status, error.message);
  if (line) {
    assert.ok(error.log.includes(line), `log ${JSON.stringify(error.log)} has ${JSON.stringify(line)}`);
    assert.ok(error.message.includes(line), error.message);
  }
  return error;
}

describe("inspect, join, compact", () => {
  test("compact copies AAC-LC as HE-AAC, and a compact recording gives null", async (t) => {
    const src = recordingDir(t, { "me.m4a": 2, "them.m4a": 3 });
    const lc = await inspect(src, { bin });
    assert.equal(lc.durationMs, 3000);
    assert.equal(lc.tracks.me.formatID, AAC_LC);
    assert.ok(lc.tracks.me.bitsPerSecond > 20000);

    const out = joinPath(scratch(t), "staged");
    const report = await compact(src, out, { bin });
    for (const [track, seconds] of [["me", 2], ["them", 3]]) {
      assert.ok(Math.abs(report[track].sourceMs - seconds * 1000) < 50, `${track}: ${JSON.stringify(report)}`);
      assert.ok(Math.abs(report[track].outputMs - report[track].sourceMs) <= 1000);
      assert.equal(probe(joinPath(out, `${track}.m4a`)).profile, "HE-AAC");
    }

    const he = await inspect(out, { bin });
    assert.ok(Math.abs(he.durationMs - 3000) < 100, `${he.durationMs}`);
    for (const track of ["me", "them"]) {
      const info = he.tracks[track];
      assert.equal(info.formatID, HE_AAC);
      assert.equal(info.channels, 1);
      assert.ok(info.bitsPerSecond > 0 && info.bitsPerSecond <= 20000, `${info.bitsPerSecond}`);
    }

    const again = joinPath(scratch(t), "again");
    assert.equal(await compact(out, again, { bin }), null);
    assert.equal(existsSync(again), false);
  });

  test("join lays the parts on one timeline, then inspect reads the whole", async (t) => {
    const dir = recordingDir(t, {
      "me.m4a": 2,
      "me.1.m4a": 1,
      "them.m4a": 2,
      "them.1.m4a": 1,
      "part.1.json": '{"startMs":3000}',
    });
    await failsWith(inspect(dir, { bin }), 1, "inspect: recording still has unjoined parts");
    const lines = [];
    await join(dir, { bin, onLog: (l) => lines.push(l) });
    assert.deepEqual(lines, []);
    const report = await inspect(dir, { bin });
    assert.ok(Math.abs(report.durationMs - 4000) < 100, `${report.durationMs}`);
    assert.deepEqual(Object.keys(report.tracks).sort(), ["me", "them"]);
    assert.equal(readdirSync(joinPath(dir, "original")).length, 4);
    assert.deepEqual(readdirSync(dir).sort(), ["me.m4a", "original", "them.m4a"]);
  });

  test("failures reject with the exit status and the log", async (t) => {
    const cases = [
      {
        name: "join without the part's start",
        files: { "me.m4a": 1, "me.1.m4a": 1 },
        call: (dir, o) => join(dir, o),
        line: "join: missing or invalid part timeline",
      },
      {
        name: "inspect of an unreadable track file",
        files: { "me.m4a": "not audio", "them.m4a": 1 },
        call: (dir, o) => inspect(dir, o),
        line: "inspect: unreadable me.m4a",
      },
      {
        name: "inspect with part metadata left",
        files: { "me.m4a": 1, "them.m4a": 1, "part.1.json": '{"startMs":0}' },
        call: (dir, o) => inspect(dir, o),
        line: "inspect: recording still has part metadata",
      },
      {
        name: "compact into the recording itself",
        files: { "me.m4a": 1, "them.m4a": 1 },
        call: (dir, o) => compact(dir, dir, o),
        line: "compact: separate output directory required",
      },
      {
        name: "compact without them.m4a",
        files: { "me.m4a": 1 },
        call: (dir, o) => compact(dir, joinPath(scratch(t), "staged"), o),
        line: "compact: source could not be decoded",
      },
    ];
    for (const c of cases) {
      const dir = recordingDir(t, c.files);
      const lines = [];
      const error = await failsWith(c.call(dir, { bin, onLog: (l) => lines.push(l) }), 1, c.line);
      assert.deepEqual(lines, error.log, c.name);
      assert.equal(error.signal, null);
    }
  });

  test("inspect of an empty directory reports no tracks", async (t) => {
    assert.deepEqual(await inspect(scratch(t), { bin }), { durationMs: 0, tracks: {} });
  });
});

describe("decode", () => {
  test("gives 16 kHz samples of the file", async (t) => {
    const dir = scratch(t);
    for (const rate of [48000, 44100, 16000]) {
      const samples = await decode(toneFile(joinPath(dir, `tone-${rate}.wav`), { rate, seconds: 1, gain: 0.5 }), { bin });
      assert.ok(samples instanceof Float32Array);
      assert.ok(Math.abs(samples.length - 16000) <= 32, `${rate} Hz: ${samples.length} samples`);
      const middle = samples.subarray(1600, 14400);
      assert.ok(Math.abs(rms(middle) - 0.5 / Math.SQRT2) < 0.01, `${rate} Hz: rms ${rms(middle)}`);
      let crossings = 0;
      for (let i = 1; i < middle.length; i++) if (middle[i - 1] < 0 !== middle[i] < 0) crossings++;
      assert.ok(Math.abs(crossings - 880 * 0.8) <= 4, `${rate} Hz: ${crossings} zero crossings`);
    }
  });

  test("a file that cannot be read rejects", async (t) => {
    const missing = joinPath(scratch(t), "missing.wav");
    await failsWith(decode(missing, { bin }), 1, `can't read ${missing}`);
  });
});

describe("speech", () => {
  test("locales and install report what the helper has", async () => {
    const locales = await speechLocales({ bin });
    assert.equal(locales.available, true);
    assert.ok(locales.installed.includes("en-US"), JSON.stringify(locales));
    assert.ok(locales.installed.every((l) => locales.supported.includes(l)));
    for (const [locale, installed] of [["en-US", true], ["en", true], ["xx-YY", false], ["", false]])
      assert.deepEqual(await speechInstall(locale, { bin }), { installed }, locale);
  });

  test("speechFile yields the transcript of a file", async (t) => {
    const file = speechFileOf(joinPath(scratch(t), "hello.wav"), "hello world");
    const events = [];
    for await (const e of speechFile("en-US", file, { bin })) events.push(e);
    assert.ok(events.length > 0);
    for (const e of events) {
      assert.equal(e.t, "speech");
      assert.equal(e.track, "them");
      assert.ok(e.startMs >= 0 && e.endMs <= 3000 && e.startMs <= e.endMs, JSON.stringify(e));
      for (const w of e.words) assert.ok(w.startMs >= e.startMs && w.endMs <= e.endMs, JSON.stringify(w));
    }
    const last = events[events.length - 1];
    assert.equal(last.final, true);
    assert.match(events.map((e) => e.text).join(" "), /hello/);
  });

  test("speechFile failures throw after the events", async (t) => {
    const dir = scratch(t);
    const file = speechFileOf(joinPath(dir, "hello.wav"), "hello");
    const cases = [
      { locale: "fr-FR", file, line: "fr-FR is not installed" },
      { locale: "en-US", file: joinPath(dir, "missing.wav"), line: `can't read ${joinPath(dir, "missing.wav")}` },
    ];
    for (const c of cases) {
      const seen = [];
      await failsWith(
        (async () => {
          for await (const e of speechFile(c.locale, c.file, { bin })) seen.push(e);
        })(),
        1,
        c.line,
      );
      assert.deepEqual(seen, []);
    }
  });

  test("leaving the loop early stops the helper", async (t) => {
    const dir = scratch(t);
    const long = joinPath(dir, "long-speech-input.wav");
    const words = "the quick brown fox jumps over the lazy dog. ".repeat(12);
    copyFileSync(speechFileOf(joinPath(dir, "s.wav"), words), long);
    for await (const e of speechFile("en-US", long, { bin })) {
      assert.equal(e.t, "speech");
      break;
    }
    const running = () => {
      try {
        execFileSync("pgrep", ["-f", long]);
        return true;
      } catch {
        return false;
      }
    };
    await waitFor("the helper to stop", () => !running(), 5);
  });
});

describe("output that is not a report", () => {
  test("is a HelperError with the bytes, never a crash", async (t) => {
    const cases = [
      { out: "{not json\n", call: (b) => inspect(scratch(t), { bin: b }), message: /not JSON/ },
      { out: '{"durationMs":"long","tracks":{}}\n', call: (b) => inspect(scratch(t), { bin: b }), message: /unexpected shape/ },
      { out: '{"me":{"sourceMs":1}}\n', call: (b) => compact(scratch(t), scratch(t), { bin: b }), message: /unexpected shape/ },
      { out: '{"available":true,"supported":"en-US","installed":[]}\n', call: (b) => speechLocales({ bin: b }), message: /unexpected shape/ },
      { out: "abc", call: (b) => decode("x.wav", { bin: b }), message: /part of a sample/ },
    ];
    for (const c of cases) {
      const stub = stubHelper(t, c.out);
      const error = await failsWith(c.call(stub), 0);
      assert.match(error.message, c.message);
      assert.deepEqual(error.output, Buffer.from(c.out));
      assert.deepEqual(error.log, ["stub: done"]);
    }
  });

  test("speechFile yields lines that are not events as malformed, and goes on", async (t) => {
    const speech = '{"endMs":900,"final":true,"startMs":100,"t":"speech","text":"hi","track":"them","words":[]}';
    const stub = stubHelper(t, `garbage\n${speech}\n{"t":"speech"}\n${speech}\n`);
    const seen = [];
    for await (const e of speechFile("en-US", "x.wav", { bin: stub })) seen.push(e);
    assert.deepEqual(
      seen.map((e) => (e.t === "malformed" ? `malformed ${e.bytes}` : e.text)),
      ["malformed garbage", "hi", 'malformed {"t":"speech"}', "hi"],
    );
  });

  test("a missing helper rejects with where it was looked for", async (t) => {
    const nowhere = joinPath(scratch(t), "no-helper");
    await assert.rejects(inspect(scratch(t), { bin: nowhere }), /no executable helper at .*no-helper/);
    await assert.rejects(
      (async () => {
        for await (const _ of speechFile("en-US", "x.wav", { bin: nowhere }));
      })(),
      /no executable helper/,
    );
    await assert.rejects(inspect(scratch(t), { env: { TAVLO_AUDIO_BIN: nowhere } }), /no-helper/);
  });
});
