// A host that starts a recording and, once both tracks have 1.5 s of audio,
// prints the helper's pid and ends the way argv[3] says.
import { record } from "../../dist/index.js";

const [dir, how, bin] = process.argv.slice(2);
const r = record({ dir, bin });
const heard = { me: 0, them: 0 };
let told = false;
r.on("pcm", (e) => {
  heard[e.track] += e.n / 16;
  if (told || heard.me < 1500 || heard.them < 1500) return;
  told = true;
  process.stdout.write(`${r.pid}\n`);
  if (how === "SIGKILL") process.kill(process.pid, "SIGKILL");
  if (how === "throw") throw new Error("the host fails");
  if (how === "exit") process.exit(3);
  // "wait": the test ends this host from outside.
});
