// Shared by the tests: the helper, the private sound server, players,
// scratch directories and what ffprobe says about a file.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { helperPath } from "../dist/index.js";

/** The helper under test: TAVLO_AUDIO_BIN, else the repository's build. */
export const bin = helperPath();

/** A directory removed after the test. */
export function scratch(t, name = "tavlo-node-") {
  const dir = mkdtempSync(join(tmpdir(), name));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** True when the sound server answers. Tests that need it skip without it,
 * or fail when TAVLO_REQUIRE_PULSE=1 (as scripts/test.sh sets). */
export function needPulse(t) {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore", timeout: 5000 });
    return true;
  } catch {
    if (process.env.TAVLO_REQUIRE_PULSE === "1")
      throw new Error("no sound server, and TAVLO_REQUIRE_PULSE=1");
    t.skip("no sound server (source scripts/pulse-server.sh start)");
    return false;
  }
}

/** A mono sine file made by sox. */
export function toneFile(path, { seconds = 1, rate = 48000, freq = 440, gain = 0.5 } = {}) {
  execFileSync("sox", ["-n", "-r", String(rate), "-c", "1", "-b", "16", path, "synth", String(seconds), "sine", String(freq), "vol", String(gain)]);
  return path;
}

/** Speech by flite. */
export function speechFileOf(path, text) {
  execFileSync("flite", ["-t", text, "-o", path]);
  return path;
}

/** Plays `file` into `sink` again and again until stopped. `unrelated`
 * players are not children of this process, so the helper does not count
 * them as the host's own sound and records them as "them". */
export function player(sink, file, { unrelated = false } = {}) {
  const loop = `while :; do paplay -d ${sink} '${file}' || exit; done`;
  if (!unrelated) {
    const child = spawn("sh", ["-c", loop], { stdio: "ignore", detached: true });
    return { stop: () => stopGroup(child.pid) };
  }
  // setsid -f forks and its parent exits: the loop is nobody's child here.
  const out = execFileSync("setsid", [
    "-f", "sh", "-c", `echo $$; exec </dev/null >/dev/null 2>&1; ${loop}`,
  ]);
  const pid = Number(out.toString().trim());
  return { stop: () => stopGroup(pid) };
}

function stopGroup(pid) {
  try {
    process.kill(-pid, "SIGTERM");
  } catch {
    // already gone
  }
}

/** ffprobe's view of an audio file. */
export function probe(file) {
  const out = execFileSync("ffprobe", [
    "-v", "error", "-of", "json",
    "-show_entries", "format=duration:stream=codec_name,profile,sample_rate,channels",
    file,
  ]);
  const j = JSON.parse(out.toString());
  const s = j.streams[0];
  return {
    seconds: Number(j.format.duration),
    codec: s.codec_name,
    profile: s.profile,
    rate: Number(s.sample_rate),
    channels: s.channels,
  };
}

/** The types of an MPEG-4 file's top-level boxes. A finished track file has
 * "moov" and no "moof"; one left by a helper that died is still fragmented. */
export function topBoxes(file) {
  const d = readFileSync(file);
  const types = [];
  for (let at = 0; at + 8 <= d.length; ) {
    let size = d.readUInt32BE(at);
    const type = d.toString("latin1", at + 4, at + 8);
    if (size === 1) size = Number(d.readBigUInt64BE(at + 8));
    if (size === 0) size = d.length - at;
    if (size < 8) break;
    types.push(type);
    at += size;
  }
  return types;
}

/** True once process `pid` has gone (a zombie no one reaps counts as gone). */
export function gone(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return true;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

export async function waitFor(what, check, seconds = 10) {
  const end = Date.now() + seconds * 1000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** Root mean square of samples. */
export function rms(samples) {
  let sum = 0;
  for (const x of samples) sum += x * x;
  return Math.sqrt(sum / Math.max(1, samples.length));
}
