// The host's CPU for the helper's event stream, as a share of one core:
//  1. parsing a recorded 60 s stream of both tracks, fed in the chunk sizes
//     a pipe delivers, many times over (CPU seconds / stream seconds);
//  2. with --live, a real 60 s record() through the package, measured over
//     the whole recording (pipe reads and event loop included).
// Needs a sound server (source scripts/pulse-server.sh start) unless a
// stream file is given.
//   node bench/parse.mjs [--live] [--stream FILE] [--fresh]
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";

import { EventParser, record } from "../dist/index.js";
import { bin, player, toneFile } from "../test/support.mjs";

const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const valueOf = (name) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : undefined);
const seconds = 60;

/** Tones on both tracks while `body` runs. */
async function withTones(body) {
  const dir = mkdtempSync(join(tmpdir(), "tavlo-node-bench-"));
  const mic = player("micfeed", toneFile(join(dir, "mic.wav"), { seconds: 2 }));
  const sys = player("speakers", toneFile(join(dir, "sys.wav"), { seconds: 2, freq: 660 }), { unrelated: true });
  try {
    return await body(dir);
  } finally {
    mic.stop();
    sys.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Standard output of a real 60 s `record`, straight from the helper. */
async function recordedStream(path) {
  if (existsSync(path) && !flag("--fresh")) return readFileSync(path);
  console.log(`recording ${seconds} s into ${path} ...`);
  const bytes = await withTones(async (dir) => {
    const child = spawn(bin, ["record", "--dir", join(dir, "rec")], { stdio: ["pipe", "pipe", "ignore"] });
    const chunks = [];
    child.stdout.on("data", (c) => chunks.push(c));
    const closed = new Promise((resolve) => child.on("close", resolve));
    await sleep(seconds * 1000);
    child.stdin.end("stop\n");
    await closed;
    return Buffer.concat(chunks);
  });
  writeFileSync(path, bytes);
  return bytes;
}

function parseAll(bytes, chunk) {
  const heard = { me: 0, them: 0, events: 0 };
  const parser = new EventParser({
    event: (e) => {
      heard.events++;
      if (e.t === "pcm") heard[e.track] += e.samples.length;
    },
    malformed: () => {
      throw new Error("malformed output in the stream");
    },
  });
  for (let at = 0; at < bytes.length; at += chunk) parser.push(bytes.subarray(at, at + chunk));
  parser.end();
  return heard;
}

const cpuSeconds = (u) => (u.user + u.system) / 1e6;

async function parsing() {
  const path = valueOf("--stream") ?? join(tmpdir(), "tavlo-node-bench-60s.stream");
  const bytes = await recordedStream(path);
  const heard = parseAll(bytes, 65536);
  const streamSeconds = Math.max(heard.me, heard.them) / 16000;
  console.log(
    `stream: ${(bytes.length / 1e6).toFixed(1)} MB, ${heard.events} events, ` +
      `${(heard.me / 16000).toFixed(1)} s of me and ${(heard.them / 16000).toFixed(1)} s of them`,
  );
  // 6445 bytes: one pcm event per read, as a host that keeps up reads them.
  for (const chunk of [6445, 65536]) {
    for (let i = 0; i < 3; i++) parseAll(bytes, chunk);
    const passes = 20;
    const before = process.cpuUsage();
    for (let i = 0; i < passes; i++) parseAll(bytes, chunk);
    const cpu = cpuSeconds(process.cpuUsage(before)) / passes;
    console.log(
      `parse, chunks of ${chunk} B: ${(cpu * 1000).toFixed(2)} ms CPU per ${streamSeconds.toFixed(1)} s ` +
        `= ${((cpu / streamSeconds) * 100).toFixed(4)}% of a core`,
    );
  }
}

async function live() {
  await withTones(async (dir) => {
    const r = record({ bin, dir: join(dir, "live") });
    const heard = { me: 0, them: 0 };
    let begun;
    r.on("pcm", (e) => {
      begun ??= { cpu: process.cpuUsage(), at: performance.now() };
      heard[e.track] += e.samples.length;
    });
    await sleep(seconds * 1000);
    const cpu = cpuSeconds(process.cpuUsage(begun.cpu));
    const wall = (performance.now() - begun.at) / 1000;
    await r.stop();
    console.log(
      `live record(): ${(cpu * 1000).toFixed(1)} ms CPU over ${wall.toFixed(1)} s ` +
        `(${(heard.me / 16000).toFixed(1)} s of me, ${(heard.them / 16000).toFixed(1)} s of them) ` +
        `= ${((cpu / wall) * 100).toFixed(3)}% of a core`,
    );
  });
}

console.log(`load average before: ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
await parsing();
if (flag("--live")) await live();
console.log(`load average after: ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
