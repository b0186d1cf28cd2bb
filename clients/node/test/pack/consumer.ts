// A host program that uses the whole public API: it must type-check against
// the packed package, and the marked lines must not.
import {
  EventParser,
  ExitStatus,
  HelperError,
  InspectReport,
  compact,
  decode,
  inspect,
  join,
  record,
  speechFile,
  speechInstall,
  speechLocales,
} from "tavlo-audio";

export async function host(): Promise<number | null> {
  const r = record({ dir: "/tmp/rec", part: 1, startMs: 5000, mic: "usb-mic", speech: "en-US" });
  r.on("pcm", (e) => {
    const samples: Float32Array = e.samples;
    const track: "me" | "them" = e.track;
    const ms: number = e.ms;
    return [samples, track, ms];
  });
  r.on("level", (e) => e.me + e.them);
  r.on("mic", (e) => {
    const uid: string | null = e.uid;
    return uid;
  });
  r.on("warn", (e) => e.code === "no-mic");
  r.on("speech", (e) => {
    const start: number = e.words[0]!.startMs;
    const final: boolean = e.final;
    return [start, final];
  });
  r.on("speech-ready", (e) => e.tracks.includes("me"));
  r.on("log", (line) => line.toUpperCase());
  r.on("malformed", (m) => m.bytes.length + m.reason.length);
  // @ts-expect-error pcm events carry no text
  r.on("pcm", (e) => e.text);
  // @ts-expect-error no such event
  r.on("pcmm", () => 0);
  r.pause();
  r.resume();
  r.chooseMic("auto");
  // @ts-expect-error a microphone id is a string
  r.chooseMic(3);
  // @ts-expect-error dir is required
  record({ part: 1 });
  const status: ExitStatus = await r.stop();
  const same: ExitStatus = await r.done;

  const report: InspectReport = await inspect("/tmp/rec");
  const format: number | undefined = report.tracks.me?.formatID;
  await join("/tmp/rec", { onLog: (line) => line.length });
  const compacted = await compact("/tmp/rec", "/tmp/staged");
  // @ts-expect-error compact may answer null
  compacted.me.outputMs;
  const outputMs: number | undefined = compacted?.them.outputMs;
  const samples: Float32Array = await decode("/tmp/rec/me.m4a", { bin: "/opt/tavlo-audio" });
  const locales: string[] = (await speechLocales()).installed;
  const installed: boolean = (await speechInstall("en-US")).installed;
  for await (const e of speechFile("en-US", "/tmp/talk.wav")) {
    if (e.t === "speech") e.text.trim();
    else e.bytes.toString("hex");
  }
  try {
    await inspect("/tmp/rec");
  } catch (e) {
    if (e instanceof HelperError) return e.status ?? e.log.length;
  }
  new EventParser({
    event: (e) => (e.t === "pcm" ? e.samples.length : e.t),
    malformed: (m) => m.bytes,
  }).push(new Uint8Array(4));
  void [same, format, outputMs, samples, locales, installed];
  return status.status;
}
