// A host that ends abruptly mid-recording: the helper sees its standard
// input close, finishes both files and exits.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { once } from "node:events";
import { test } from "node:test";

import { bin, gone, needPulse, player, probe, scratch, toneFile, topBoxes, waitFor } from "./support.mjs";

const host = new URL("./hosts/abrupt.mjs", import.meta.url).pathname;

const endings = [
  { how: "SIGKILL", name: "the host is killed" },
  { how: "throw", name: "the host throws an uncaught exception" },
  { how: "exit", name: "the host calls process.exit" },
  { how: "wait", name: "Ctrl-C reaches the host's process group", signalGroup: "SIGINT" },
  { how: "wait", name: "the host's process group is terminated", signalGroup: "SIGTERM" },
];

test("a host that ends abruptly leaves finished, readable files", async (t) => {
  if (!needPulse(t)) return;
  const dir = scratch(t);
  const mic = player("micfeed", toneFile(join(dir, "mic.wav"), { seconds: 2 }));
  const sys = player("speakers", toneFile(join(dir, "sys.wav"), { seconds: 2, freq: 660 }), { unrelated: true });
  t.after(() => {
    mic.stop();
    sys.stop();
  });

  for (const ending of endings) {
    const rec = join(dir, ending.name.replaceAll(" ", "-"));
    // Its own process group, as a program started from a terminal has.
    const h = spawn(process.execPath, [host, rec, ending.how, bin], { detached: true, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    h.stdout.on("data", (c) => (out += c));
    const exited = once(h, "exit");
    // On a failure below: the host is killed, and its helper finishes.
    t.after(() => {
      if (h.exitCode === null && h.signalCode === null) process.kill(-h.pid, "SIGKILL");
    });
    await waitFor(`${ending.name}: the helper's pid`, () => out.includes("\n"), 15);
    const helper = Number(out.trim());
    if (ending.signalGroup) process.kill(-h.pid, ending.signalGroup);
    await exited;
    await waitFor(`${ending.name}: the helper to finish`, () => gone(helper), 15);

    const seconds = [];
    for (const track of ["me", "them"]) {
      const file = join(rec, `${track}.m4a`);
      const boxes = topBoxes(file);
      assert.ok(boxes.includes("moov") && !boxes.includes("moof"), `${ending.name}: ${track}.m4a is ${boxes.join(" ")}`);
      const p = probe(file);
      assert.equal(p.profile, "HE-AAC", ending.name);
      assert.ok(p.seconds >= 1.4, `${ending.name}: ${track}.m4a holds ${p.seconds} s`);
      seconds.push(p.seconds);
    }
    assert.ok(Math.abs(seconds[0] - seconds[1]) < 0.05, `${ending.name}: ${seconds}`);
  }
});
