// What the page tests share: Debian's Chromium, a backend started as the
// launcher starts it, bounded waits, and the folder the screenshots go to.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bound } from "../../wait_bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "..", "..", "..");
export const backend = path.join(root, "installer", "backend.py");
export const artefacts = path.join(root, "build", "installer-browser");
const PREFIX = "QRV_INSTALLER_READY ";

export function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch { /* try the next name */ }
  }
  throw new Error("chromium is not on PATH");
}

export function env(home, more = {}) {
  return { ...process.env, PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8", HOME: home,
           XDG_DATA_HOME: "", XDG_STATE_HOME: "", ...more };
}

// Starts `script` (the backend unless named) and resolves `ready` with its address.
export function startBackend(args, home, { script = backend, cwd = root, more = {} } = {}) {
  const proc = spawn("python3", ["-u", script, "--port", "0", ...args],
                     { cwd, env: env(home, more), stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const ready = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith(PREFIX));
      if (line) resolve(line.slice(PREFIX.length));
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    exited.then((code) => reject(new Error(`backend ended (${code}) before ready:\n${out}`)));
  });
  return { proc, ready, exited, output: () => out };
}

// `ms` stretched by QRV_TEST_TIME_SCALE.
export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), bound(ms));
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export async function stopBackend(b) {
  if (b.proc.exitCode === null && b.proc.signalCode === null) b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 15000, "backend end");
}

export const focused = (page) => page.evaluate(() => document.activeElement?.id);

// Gives the install in dest another version, as if an older or newer one had
// made it. In Python: the marker's times are nanoseconds, more digits than a
// JavaScript number keeps.
export function setVersion(dest, version) {
  execFileSync("python3", ["-c", `
import json, sys
path = sys.argv[1] + "/.quorvane-install.json"
with open(path, encoding="utf-8") as f:
    data = json.load(f)
data["version"] = sys.argv[2]
with open(path, "w", encoding="utf-8") as f:
    json.dump(data, f)
`, dest, version]);
}

// The step the user is at, by name. Every shown step before it must be marked
// done, and neither it nor any after it.
export async function currentStep(page) {
  const steps = await page.locator("#steps li:not([hidden])").evaluateAll((items) =>
    items.map((li) => ({ name: li.textContent, done: li.classList.contains("done"),
                         here: li.getAttribute("aria-current") === "step" })));
  const at = steps.findIndex((s) => s.here);
  assert.deepEqual(steps.map((s) => s.done), steps.map((_, i) => at >= 0 && i < at),
                   JSON.stringify(steps));
  return at >= 0 ? steps[at].name : null;
}
