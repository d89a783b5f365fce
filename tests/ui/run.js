#!/usr/bin/env node
// Entry point for ctest: installs the locked test dependencies once per build
// folder, then runs the page tests. Exit 77 tells ctest the test was skipped.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");

const SKIP = 77;
const here = __dirname;
const chromium = process.env.MEROVANE_CHROMIUM || "/usr/bin/chromium";
const deps = process.env.MEROVANE_UI_DEPS || here;

if (!fs.existsSync(chromium)) {
  console.log("skipped: no Chromium at " + chromium);
  process.exit(SKIP);
}

const lock = path.join(here, "package-lock.json");
const stamp = path.join(deps, "node_modules", ".merovane-lock");
const lockText = fs.readFileSync(lock, "utf8");
if (!fs.existsSync(stamp) || fs.readFileSync(stamp, "utf8") !== lockText) {
  fs.mkdirSync(deps, { recursive: true });
  if (deps !== here) {
    fs.copyFileSync(path.join(here, "package.json"), path.join(deps, "package.json"));
    fs.copyFileSync(lock, path.join(deps, "package-lock.json"));
  }
  const npm = spawnSync("npm", ["ci", "--no-audit", "--no-fund"], {
    cwd: deps, stdio: "inherit", env: Object.assign({}, process.env, { PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" })
  });
  if (npm.error && npm.error.code === "ENOENT") {
    console.log("skipped: npm not found");
    process.exit(SKIP);
  }
  if (npm.status !== 0) {
    console.error("npm ci failed");
    process.exit(1);
  }
  fs.writeFileSync(stamp, lockText);
}

const run = spawnSync(process.execPath, ["--test", "--test-reporter=spec", path.join(here, "pages.test.js")], {
  stdio: "inherit",
  env: Object.assign({}, process.env, { NODE_PATH: path.join(deps, "node_modules"), MEROVANE_CHROMIUM: chromium })
});
process.exit(run.status === null ? 1 : run.status);
