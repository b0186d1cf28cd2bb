// record() against the private sound server: events, pause, resume,
// microphone choice, stop, and the files it leaves.
import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, test } from "node:test";

import { record } from "../dist/index.js";
import { bin, needPulse, player, probe, rms, scratch, toneFile, topBoxes, waitFor } from "./support.mjs";

/** Starts `record`, keeps every event with the time it arrived, and stops
 * the recording when the test ends, also when it failed. */
function watched(t, options) {
  const r = record({ bin, ...options });
  t.after(() => r.stop());
  const seen = [];
  for (const name of ["pcm", "level", "mic", "warn", "speech", "speech-ready", "speech-off", "malformed", "other", "log"])
    r.on(name, (e) => seen.push({ name, e, at: performance.now() }));
  const of = (name) => seen.filter((s) => s.name === name);
  const pcmMs = (track, after = 0) =>
    of("pcm")
      .filter((s) => s.e.track === track && s.at > after)
      .reduce((sum, s) => sum + s.e.n / 16, 0);
  return { r, seen, of, pcmMs };
}

/** Tones on both tracks while the test runs: 440 Hz into the microphone,
 * 660 Hz played on the speakers by a process that is not the host's. */
function tones(t, dir) {
  const mic = player("micfeed", toneFile(join(dir, "mic.wav"), { seconds: 2 }));
  const sys = player("speakers", toneFile(join(dir, "sys.wav"), { seconds: 2, freq: 660 }), { unrelated: true });
  t.after(() => {
    mic.stop();
    sys.stop();
  });
}

describe("record", () => {
  const runs = [
    { name: "a first part", options: {}, files: ["me.m4a", "them.m4a"], startMs: 0 },
    { name: "part 2 at 60 s", options: { part: 2, startMs: 60000 }, files: ["me.2.m4a", "them.2.m4a"], startMs: 60000 },
  ];
  for (const run of runs) {
    test(`${run.name}: pause, resume, choose a microphone, stop`, async (t) => {
      if (!needPulse(t)) return;
      const dir = scratch(t);
      tones(t, dir);
      const rec = join(dir, "rec");
      const { r, seen, of, pcmMs } = watched(t, { dir: rec, ...run.options });

      await waitFor("the microphone", () => of("mic").length === 1, 30);
      assert.deepEqual(of("mic")[0].e, { t: "mic", uid: null, name: "Microphone" });
      await waitFor("a second of both tracks", () => pcmMs("me") >= 1000 && pcmMs("them") >= 1000, 30);

      assert.equal(r.pause(), true);
      const paused = performance.now();
      await sleep(1200);
      assert.equal(r.resume(), true);
      const resumed = performance.now();
      await waitFor("audio after resume", () => pcmMs("me", resumed) >= 500 && pcmMs("them", resumed) >= 500);

      assert.equal(r.chooseMic("auto"), true);
      await waitFor("the answer to mic auto", () => of("mic").length === 2);
      assert.deepEqual(of("mic")[1].e, { t: "mic", uid: null, name: "Microphone" });
      assert.equal(r.chooseMic("  no-such-mic "), true);
      await waitFor("the answer to an unknown microphone", () => of("mic").length === 3);
      assert.ok(of("log").some((s) => s.e === "no microphone no-such-mic here"), "log line for the unknown microphone");

      assert.deepEqual(await r.stop(), { status: 0, signal: null });
      const ended = performance.now();
      assert.equal(r.pause(), false, "no command after the end");
      assert.deepEqual(of("malformed"), []);
      assert.deepEqual(of("other"), []);

      // While paused: no audio and levels of 0 (after the samples gathered
      // before the pause have gone out).
      const quiet = (s) => s.at > paused + 300 && s.at < resumed;
      assert.deepEqual(of("pcm").filter(quiet), [], "pcm while paused");
      const pausedLevels = of("level").filter(quiet);
      assert.ok(pausedLevels.length >= 6, `${pausedLevels.length} level events while paused`);
      for (const s of pausedLevels) assert.deepEqual(s.e, { t: "level", me: 0, them: 0 });
      const loud = of("level").filter((s) => s.at < paused && s.e.me > 0.3 && s.e.them > 0.3);
      assert.ok(loud.length > 0, "both tones show in the levels");

      for (const track of ["me", "them"]) {
        const pcm = of("pcm").filter((s) => s.e.track === track).map((s) => s.e);
        // Recording milliseconds: the part's start plus the helper's own
        // start-up, which a loaded machine stretches to seconds.
        assert.ok(pcm[0].ms >= run.startMs && pcm[0].ms < run.startMs + 10000, `${track} starts at ${pcm[0].ms}`);
        for (let i = 1; i < pcm.length; i++) assert.ok(pcm[i].ms >= pcm[i - 1].ms, `${track} ms in order`);
        const before = pcm.filter((e) => e.ms < pcm[0].ms + 1000);
        assert.ok(rms(before.flatMap((e) => [...e.samples])) > 0.1, `${track} carries its tone`);
        // The paused span is left out of the stream's times.
        const gaps = pcm.slice(1).map((e, i) => e.ms - (pcm[i].ms + pcm[i].n / 16));
        assert.ok(Math.max(...gaps) > 1000, `${track} pauses in ms: largest gap ${Math.max(...gaps)}`);
      }

      // The files start at the helper's start and end where the last pcm
      // event ends, the pause included.
      const end = Math.max(...of("pcm").map((s) => s.e.ms - run.startMs + s.e.n / 16)) / 1000;
      for (const file of run.files) {
        const p = probe(join(rec, file));
        assert.equal(p.profile, "HE-AAC", file);
        assert.equal(p.channels, 1, file);
        assert.ok(Math.abs(p.seconds - end) < 0.1, `${file}: ${p.seconds} s, the stream ends at ${end} s`);
      }
      const [a, b] = run.files.map((f) => probe(join(rec, f)).seconds);
      assert.ok(Math.abs(a - b) < 0.05, `tracks of ${a} and ${b} s`);
      if (run.options.part)
        assert.deepEqual(JSON.parse(readFileSync(join(rec, `part.${run.options.part}.json`), "utf8")), { startMs: run.startMs });
      else assert.equal(existsSync(join(rec, "part.0.json")), false);
      assert.ok(seen.length > 0);
    });
  }

  test("live speech: ready for an installed locale, off for a missing one", async (t) => {
    if (!needPulse(t)) return;
    const cases = [
      { locale: "en-US", event: "speech-ready", check: (e) => assert.deepEqual(e, { t: "speech-ready", tracks: ["me", "them"] }) },
      {
        locale: "fr-FR",
        event: "speech-off",
        check: (e, log) => {
          assert.deepEqual(e, { t: "speech-off" });
          assert.ok(log.includes("speech: fr-FR is not installed"), log.join("\n"));
        },
      },
    ];
    for (const c of cases) {
      const { r, of } = watched(t, { dir: join(scratch(t), "rec"), speech: c.locale });
      // The transcribers load their models first.
      await waitFor(c.event, () => of(c.event).length === 1, 60);
      assert.deepEqual((await r.stop()).status, 0);
      c.check(of(c.event)[0].e, of("log").map((s) => s.e));
      const other = c.event === "speech-ready" ? "speech-off" : "speech-ready";
      assert.deepEqual(of(other), [], c.locale);
    }
  });

  test("a recording nobody listens to is still read, and stops", async (t) => {
    if (!needPulse(t)) return;
    const dir = scratch(t);
    tones(t, dir);
    const r = record({ bin, dir: join(dir, "rec") });
    // A helper whose pipe fills up (64 KiB, half a second of both tracks)
    // blocks its writes, and its exit waits behind them.
    await sleep(4000);
    const ended = await Promise.race([r.stop(), sleep(10000, "still running")]);
    if (ended === "still running") process.kill(r.pid, "SIGKILL");
    assert.deepEqual(ended, { status: 0, signal: null });
    const seconds = ["me", "them"].map((track) => {
      const file = join(dir, "rec", `${track}.m4a`);
      assert.deepEqual(topBoxes(file).filter((b) => b === "moov" || b === "moof"), ["moov"]);
      return probe(file).seconds;
    });
    assert.ok(seconds[0] > 0.3 && seconds[0] === seconds[1], `${seconds}`);
  });

  test("output that is not an event is reported, and the recording goes on", async (t) => {
    if (!needPulse(t)) return;
    const dir = scratch(t);
    const wrapper = join(dir, "noisy-helper");
    writeFileSync(wrapper, '#!/bin/sh\nprintf \'not an event\\n{"t":"pcm","n":"x"}\\n\'\nexec "$REAL_HELPER" "$@"\n');
    chmodSync(wrapper, 0o755);
    const { r, of, pcmMs } = watched(t, { dir: join(dir, "rec"), bin: wrapper, env: { ...process.env, REAL_HELPER: bin } });
    await waitFor("audio", () => pcmMs("me") >= 500 && of("level").length > 0 && of("mic").length > 0);
    assert.deepEqual((await r.stop()).status, 0);
    assert.deepEqual(
      of("malformed").map((s) => [s.e.reason, s.e.bytes.toString()]),
      [
        ["not JSON", "not an event"],
        ["pcm without a usable sample count", '{"t":"pcm","n":"x"}'],
      ],
    );
  });

  test("options that cannot be passed on are refused at once", (t) => {
    const dir = scratch(t);
    const refused = [
      { part: -1 },
      { part: 1.5 },
      { startMs: Number.NaN },
      { startMs: -5 },
      { mic: "--dir" },
      { mic: "" },
      { speech: "--mic" },
      { echoCancel: "yes" },
    ];
    for (const options of refused)
      assert.throws(() => record({ bin, dir, ...options }), TypeError, JSON.stringify(options));
    assert.throws(() => record({ dir, bin: join(dir, "nothing-here") }), /no executable helper at .*nothing-here/);
  });

  test("echoCancel passes --echo-cancel on, and only when true", async (t) => {
    // A stand-in helper that writes its arguments down and ends.
    const dir = scratch(t);
    const fake = join(dir, "fake-helper");
    writeFileSync(fake, `#!/bin/sh\necho "$@" >> "${join(dir, "args")}"\n`, { mode: 0o755 });
    for (const echoCancel of [true, false, undefined]) await record({ bin: fake, dir: join(dir, "rec"), echoCancel }).done;
    const lines = readFileSync(join(dir, "args"), "utf8").trim().split("\n");
    assert.deepEqual(
      lines.map((l) => l.includes("--echo-cancel")),
      [true, false, false],
    );
  });

  test("a helper that cannot start rejects done, and commands say false", async (t) => {
    // A directory passes the check for an executable and fails to start.
    const dir = scratch(t);
    const r = record({ dir, bin: dir });
    await assert.rejects(r.done, { code: "EACCES" });
    assert.equal(r.pause(), false);
    assert.equal(r.resume(), false);
    await assert.rejects(r.stop(), { code: "EACCES" });
  });

  test("chooseMic takes one line", async (t) => {
    if (!needPulse(t)) return;
    const r = record({ bin, dir: join(scratch(t), "rec") });
    t.after(() => r.stop());
    for (const bad of ["", "   ", "a\nstop", "a\rb"]) assert.throws(() => r.chooseMic(bad), TypeError, JSON.stringify(bad));
    assert.deepEqual((await r.stop()).status, 0);
  });
});
