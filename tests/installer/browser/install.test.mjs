// Installs through the real page in Debian's Chromium, then checks that
// --auto-exit ends the backend once the page is closed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..", "..");
const backend = path.join(root, "installer", "backend.py");
const payload = path.join(root, "installer", "payload");
const PREFIX = "QRV_INSTALLER_READY ";

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch { /* try the next name */ }
  }
  throw new Error("chromium is not on PATH");
}

// Starts the backend as the launcher does and resolves with its address.
function startBackend(args, home) {
  const proc = spawn("python3", ["-u", backend, "--port", "0", ...args], {
    cwd: root,
    env: { ...process.env, PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8", HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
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

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(full, base) : [path.relative(base, full)];
  }).sort();
}

let browser;
let tmp;
const started = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-browser-"));
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Playwright adds --no-sandbox itself; the network here is closed.
    args: ["--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  for (const b of started) if (b.proc.exitCode === null) b.proc.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("installs through the page and Finish ends the backend", async () => {
  const b = startBackend(["--file-delay", "0.15"], tmp);
  started.push(b);
  const url = await withTimeout(b.ready, 10000, "ready line");
  const page = await browser.newPage();
  await page.goto(url);

  await page.locator("#view-welcome").getByRole("button", { name: "Next" }).click();
  const dest = path.join(tmp, "Programs", "Quorvane");
  const field = page.locator("#destination");
  assert.equal(await field.inputValue(), path.join(tmp, ".local", "share", "quorvane"));

  // A folder with someone else's files is refused on the spot.
  const foreign = path.join(tmp, "foreign");
  fs.mkdirSync(foreign);
  fs.writeFileSync(path.join(foreign, "mine.txt"), "mine");
  await field.fill(foreign);
  await page.locator("#install").click();
  await page.locator("#destination-error").filter({ hasText: "not empty" }).waitFor();

  await field.fill(dest);
  await page.locator("#install").click();
  await page.locator("#view-progress").waitFor();
  const seen = new Set();
  while (!(await page.locator("#view-finish").isVisible())) {
    seen.add(await page.locator("#progress-bar").evaluate((el) => el.value));
    await page.waitForTimeout(30);
  }
  assert.ok(seen.size > 1, `the bar should move, saw ${[...seen]}`);
  assert.equal(await page.locator("#progress-bar").evaluate((el) => el.value), 100);
  assert.equal(await page.locator("#progress-percent").textContent(), "100 %");
  assert.match(await page.locator("#finish-message").textContent(), /installed into/);

  const installed = listFiles(dest).filter((f) => f !== ".quorvane-install.json");
  assert.deepEqual(installed, listFiles(payload));
  for (const f of installed) {
    assert.ok(fs.readFileSync(path.join(dest, f)).equals(fs.readFileSync(path.join(payload, f))), f);
  }
  assert.equal(fs.readFileSync(path.join(foreign, "mine.txt"), "utf8"), "mine");

  await page.locator("#finish").click();
  assert.equal(await withTimeout(b.exited, 10000, "backend end after Finish"), 0);
  await page.locator("#view-closed").waitFor();
  await page.close();
});

test("a failed or cancelled install leaves nothing behind", async () => {
  const b = startBackend(["--file-delay", "1"], tmp);
  started.push(b);
  const page = await browser.newPage();
  await page.goto(await withTimeout(b.ready, 10000, "ready line"));
  await page.getByRole("button", { name: "Next" }).click();

  // Fails only once copying starts: a file stands where a folder must go.
  const blocker = path.join(tmp, "blocker");
  fs.writeFileSync(blocker, "x");
  await page.locator("#destination").fill(path.join(blocker, "Quorvane"));
  await page.locator("#install").click();
  await page.locator("#error-title").filter({ hasText: "failed" }).waitFor();
  assert.match(await page.locator("#error-message").textContent(), /is a file/);
  assert.equal(fs.readFileSync(blocker, "utf8"), "x");
  await page.locator("#error-back").click();
  await page.locator("#view-destination").waitFor();

  const parent = path.join(tmp, "cancelled");
  await page.locator("#destination").fill(path.join(parent, "Quorvane"));
  await page.locator("#install").click();
  await page.locator("#view-progress").waitFor();
  await page.locator("#cancel").click();
  await page.locator("#error-title").filter({ hasText: "cancelled" }).waitFor();
  assert.equal(fs.existsSync(parent), false);
  await page.locator("#error-back").click();
  await page.locator("#view-destination").waitFor();
  await page.close();
  b.proc.kill("SIGTERM");
  assert.equal(await withTimeout(b.exited, 10000, "backend end"), 0);
});

test("with --auto-exit the backend ends once the page is closed", async () => {
  const b = startBackend(["--auto-exit", "--auto-exit-grace", "1",
                          "--auto-exit-first-wait", "20"], tmp);
  started.push(b);
  const page = await browser.newPage();
  await page.goto(await withTimeout(b.ready, 10000, "ready line"));
  await page.locator("#view-welcome").waitFor();
  await page.waitForTimeout(2000);
  assert.equal(b.proc.exitCode, null, "ended while the page was open");
  const closedAt = Date.now();
  await page.close();
  assert.equal(await withTimeout(b.exited, 10000, "auto exit"), 0);
  assert.ok(Date.now() - closedAt >= 900, "ended before the grace time");
  assert.match(b.output(), /the page was closed/);
});
