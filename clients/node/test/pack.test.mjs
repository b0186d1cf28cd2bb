// npm pack gives a package that installs into an empty project, loads from
// CommonJS and ES modules, and type-checks a host that uses all of it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { scratch } from "./support.mjs";

const pkgDir = new URL("..", import.meta.url).pathname;
const version = (name) => JSON.parse(readFileSync(join(pkgDir, "node_modules", name, "package.json"))).version;
const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

test("the packed package installs, loads and type-checks in an empty project", (t) => {
  const dir = scratch(t);
  const packed = JSON.parse(run("npm", ["pack", "--json", "--pack-destination", dir], pkgDir))[0];
  const files = packed.files.map((f) => f.path).sort();
  for (const f of ["package.json", "dist/index.js", "dist/index.d.ts", "dist/parser.js", "dist/record.d.ts"])
    assert.ok(files.includes(f), `${f} in ${files}`);
  assert.deepEqual(files.filter((f) => !f.startsWith("dist/") && f !== "package.json"), ["LICENSE"]);

  const project = join(dir, "host");
  execFileSync("mkdir", [project]);
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "host", private: true }));
  run("npm", [
    "install", "--no-audit", "--no-fund", "--prefer-offline",
    join(dir, packed.filename), `typescript@${version("typescript")}`, `@types/node@${version("@types/node")}`,
  ], project);
  const installed = JSON.parse(readFileSync(join(project, "node_modules", "tavlo-audio", "package.json")));
  assert.equal(installed.dependencies, undefined, "no runtime dependencies");
  // The helper comes with the package of the platform, where npm installs it.
  assert.deepEqual(Object.keys(installed.optionalDependencies), ["tavlo-audio-linux-x64"]);
  assert.equal(installed.license, "MIT");

  const exported = (code, type) =>
    run(process.execPath, ["--input-type", type, "-e", code], project).trim().split(",").sort();
  const api = ["EventParser", "HelperError", "Recording", "compact", "decode", "helperPath", "inspect", "join",
    "maxLineBytes", "maxPcmSamples", "record", "speechFile", "speechInstall", "speechLocales"];
  assert.deepEqual(exported('console.log(Object.keys(require("tavlo-audio")).join())', "commonjs"), api);
  assert.deepEqual(
    exported('import * as m from "tavlo-audio"; console.log(Object.keys(m).filter((k) => k !== "default" && k !== "__esModule").join())', "module"),
    api,
  );

  copyFileSync(new URL("./pack/consumer.ts", import.meta.url), join(project, "consumer.ts"));
  const tsc = join(project, "node_modules", ".bin", "tsc");
  for (const [module, resolution] of [["node16", "node16"], ["esnext", "bundler"]]) {
    const args = ["--noEmit", "--strict", "--target", "ES2022", "--module", module, "--moduleResolution", resolution,
      "--types", "node", "consumer.ts"];
    try {
      run(tsc, args, project);
    } catch (e) {
      assert.fail(`tsc ${args.join(" ")}:\n${e.stdout}${e.stderr}`);
    }
  }
});
