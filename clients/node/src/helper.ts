// Finding and starting the helper, and what every run shares: its standard
// error as lines, its exit, and the error a failed run rejects with.
import { ChildProcess, spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { StringDecoder } from "node:string_decoder";

/** Options every call takes. */
export interface HelperOptions {
  /** Path of the `tavlo-audio` executable. Default: `TAVLO_AUDIO_BIN`, else
   * the one in the installed package of this platform
   * (`tavlo-audio-linux-x64`), else `build/tavlo-audio` of the repository
   * this package sits in. */
  bin?: string;
  /** Environment of the helper; default `process.env`. */
  env?: NodeJS.ProcessEnv;
}

/** How a helper process ended: its exit status, or the signal that ended it. */
export interface ExitStatus {
  status: number | null;
  signal: NodeJS.Signals | null;
}

/** A helper run that failed: the exit status and what it wrote on standard error. */
export class HelperError extends Error {
  readonly args: string[];
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
  /** Standard error, one entry per line. */
  readonly log: string[];
  /** Standard output when it could not be read as the report (else empty). */
  readonly output: Buffer;

  constructor(message: string, args: string[], exit: ExitStatus, log: string[], output?: Buffer) {
    super(message);
    this.name = "HelperError";
    this.args = args;
    this.status = exit.status;
    this.signal = exit.signal;
    this.log = log;
    this.output = output ?? Buffer.alloc(0);
  }
}

/** The executable to run for `options`. */
export function helperPath(options: HelperOptions = {}): string {
  const env = options.env ?? process.env;
  if (options.bin) return resolve(options.bin);
  if (env.TAVLO_AUDIO_BIN) return resolve(env.TAVLO_AUDIO_BIN);
  const bundled = platformHelper();
  if (bundled) return bundled;
  // dist/ of clients/node/ in the repository.
  return resolve(__dirname, "..", "..", "..", "build", "tavlo-audio");
}

/** The helper in the package built for this platform and processor, an
 * optional dependency that npm installs only where it runs; undefined when
 * it is not installed. */
function platformHelper(): string | undefined {
  const name = `tavlo-audio-${process.platform}-${process.arch}`;
  try {
    return join(dirname(require.resolve(`${name}/package.json`)), "bin", "tavlo-audio");
  } catch {
    return undefined;
  }
}

/** The executable, or an error saying where it was looked for. */
export function executable(options: HelperOptions): string {
  const bin = helperPath(options);
  try {
    accessSync(bin, constants.X_OK);
  } catch {
    throw new Error(
      `tavlo-audio: no executable helper at ${bin} (set the bin option or TAVLO_AUDIO_BIN, or install tavlo-audio-${process.platform}-${process.arch})`,
    );
  }
  return bin;
}

/** Starts the helper with three pipes. Outside Windows it gets a session of
 * its own, so a terminal's Ctrl-C that ends the host does not also kill the
 * helper before it has finished its files: it finishes when its standard
 * input closes with the host. */
export function startHelper(
  bin: string,
  args: string[],
  options: HelperOptions,
  stdin: "pipe" | "ignore",
): ChildProcess {
  return spawn(bin, args, {
    env: options.env ?? process.env,
    stdio: [stdin, "pipe", "pipe"],
    detached: process.platform !== "win32",
    windowsHide: true,
  });
}

/** Calls `onLine` with each line of `stream` (UTF-8, without its line
 * feed); an unfinished last line is delivered at the end. */
export function eachLine(stream: NodeJS.ReadableStream, onLine: (line: string) => void): void {
  const decoder = new StringDecoder("utf8");
  let partial = "";
  stream.on("data", (chunk: Buffer) => {
    const text = partial + decoder.write(chunk);
    let start = 0;
    for (let lf = text.indexOf("\n"); lf >= 0; lf = text.indexOf("\n", start)) {
      onLine(text.slice(start, lf));
      start = lf + 1;
    }
    partial = text.slice(start);
  });
  stream.on("end", () => {
    const rest = partial + decoder.end();
    partial = "";
    if (rest.length > 0) onLine(rest);
  });
}

/** Resolves when the process and its standard streams have closed. Rejects
 * only when it could not be started. */
export function closed(child: ChildProcess): Promise<ExitStatus> {
  return new Promise((resolveExit, reject) => {
    let started = false;
    child.once("spawn", () => {
      started = true;
    });
    // Later errors (a signal that could not be sent) change nothing here.
    child.on("error", (error) => {
      if (!started) reject(error);
    });
    child.once("close", (status: number | null, signal: NodeJS.Signals | null) => {
      resolveExit({ status, signal });
    });
  });
}
