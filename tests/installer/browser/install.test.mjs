// Drives the real page in Debian's Chromium: an install in an app window as
// the launcher opens it, the licence, the folder step's survey, the folder
// picker, an earlier install, the cancelled, failed and stopped views, Launch
// and Open the folder, and the backend's end after Finish and under --auto-exit.
// Screenshots of the views go to build/installer-browser/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { bound } from "../../wait_bounds.mjs";
import { currentStep } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..", "..");
const backend = path.join(root, "installer", "backend.py");
const payload = path.join(root, "installer", "payload");
const artefacts = path.join(root, "build", "installer-browser");
const PREFIX = "QRV_INSTALLER_READY ";

// The backend's own figures, so the test follows when they change.
const appSource = fs.readFileSync(path.join(root, "installer", "quorvane_backend", "web", "app.py"), "utf8");
const FINISH_GRACE = 1000 * Number(/^FINISH_GRACE = ([\d.]+)/m.exec(appSource)[1]);
const FINISH_BOUND = 1000 * Number(/^FINISH_BOUND = ([\d.]+)/m.exec(appSource)[1]);

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch { /* try the next name */ }
  }
  throw new Error("chromium is not on PATH");
}

// Starts the backend as the launcher does and resolves with its address.
// Each output line is kept with the time it arrived.
// `wrap` is a command line the backend runs under (its own mount namespace).
function startBackend(args, home, env = {}, wrap = []) {
  const command = [...wrap, "python3", "-u", backend, "--port", "0", ...args];
  const proc = spawn(command[0], command.slice(1), {
    cwd: root,
    env: { ...process.env, PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8", HOME: home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const lines = [];
  const b = { proc, lines, output: () => out, exitedAt: null };
  b.exited = new Promise((resolve) => proc.on("exit", (code) => {
    b.exitedAt = performance.now();
    resolve(code);
  }));
  b.ready = new Promise((resolve, reject) => {
    let pending = "";
    const onData = (chunk) => {
      out += chunk;
      pending += chunk;
      const parts = pending.split("\n");
      pending = parts.pop();
      for (const text of parts) {
        lines.push({ at: performance.now(), text });
        if (text.startsWith(PREFIX)) resolve(text.slice(PREFIX.length));
      }
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    b.exited.then((code) => reject(new Error(`backend ended (${code}) before ready:\n${out}`)));
  });
  b.lineAt = (pattern) => lines.find((l) => pattern.test(l.text))?.at ?? null;
  return b;
}

// `ms` stretched by QRV_TEST_TIME_SCALE.
function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), bound(ms));
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? listFiles(full, base) : [path.relative(base, full)];
  }).sort();
}

const focused = (page) => page.evaluate(() => document.activeElement?.id);

async function snap(page, name, target) {
  const file = path.join(artefacts, name + ".png");
  await (target ? page.locator(target).screenshot({ path: file }) : page.screenshot({ path: file }));
}

// A private X display, named by Xvfb itself so that parallel runs cannot collide.
function startDisplay() {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                     { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  return new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve({ proc, name: ":" + text.trim() });
    });
    proc.on("exit", (code) => reject(new Error(`Xvfb ended (${code}) before naming a display`)));
  });
}

// Opens the address in an app window with a throw-away profile, as the
// launcher does, and reaches its page over the DevTools port.
async function openAppWindow(url, display) {
  const profile = fs.mkdtempSync(path.join(tmp, "profile-"));
  const args = [`--app=${url}`, `--user-data-dir=${profile}`, "--remote-debugging-port=0",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=640,640"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const proc = spawn(findChromium(), args, { env: { ...process.env, DISPLAY: display },
                                             stdio: "ignore" });
  started.push({ proc });
  const win = { proc, exitedAt: null };
  win.exited = new Promise((resolve) => proc.on("exit", () => {
    win.exitedAt = performance.now();
    resolve();
  }));
  let port = null;
  const until = performance.now() + bound(30000);
  while (!port && performance.now() < until) {
    await sleep(50);
    try {
      port = fs.readFileSync(path.join(profile, "DevToolsActivePort"), "utf8").split("\n")[0];
    } catch { /* not written yet */ }
  }
  assert.ok(port, "the browser opened no DevTools port");
  win.cdp = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  while (!win.page && performance.now() < until) {
    win.page = win.cdp.contexts()[0]?.pages().find((p) => p.url().startsWith(url.split("?")[0]));
    if (!win.page) await sleep(50);
  }
  return win;
}

let browser;
let tmp;
let display;
const started = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-browser-"));
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Playwright adds --no-sandbox itself; the network here is closed.
    args: ["--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  const running = started.filter((b) => b.proc.exitCode === null && b.proc.signalCode === null);
  await Promise.all(running.map((b) => new Promise((resolve) => {
    b.proc.on("exit", resolve);
    b.proc.kill();
  })));
  display?.proc.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// From Welcome through the licence to the folder step.
async function toFolder(page) {
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("I accept the licence").check();
  await page.getByRole("button", { name: "Next" }).click();
  await page.locator("#view-destination").waitFor();
}

// The folder step says the files will go into `dest`.
async function goesTo(page, dest) {
  await page.locator("#destination-target").filter({ hasText: new RegExp(
    "^" + dest.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }).waitFor();
}

// The folder step refuses the folder typed, with words matching `pattern`.
async function refused(page, pattern) {
  await page.locator("#destination-problem").filter({ hasText: pattern }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Install" }).isDisabled(), true);
}


async function openPage(args, viewport, env, wrap) {
  const b = startBackend(args, tmp, env, wrap);
  started.push(b);
  const url = await withTimeout(b.ready, 30000, "ready line");
  const page = await browser.newPage(viewport ? { viewport } : {});
  await page.goto(url);
  await page.locator("#view-welcome").waitFor();
  return { b, page, url };
}

test("installs in an app window, and the backend ends after the browser", async (t) => {
  display = await startDisplay();
  const b = startBackend(["--file-delay", "0.15"], tmp);
  started.push(b);
  const win = await openAppWindow(await withTimeout(b.ready, 30000, "ready line"), display.name);
  const page = win.page;
  // The window's page is found as soon as it is there, before its first view.
  await page.locator("#view-welcome").waitFor();

  assert.equal(await currentStep(page), "Welcome");
  await page.getByRole("button", { name: "Next" }).click();
  // The licence comes first: its text in a box, and Next only once accepted.
  assert.equal(await focused(page), "licence-title");
  assert.equal(await currentStep(page), "Licence");
  const licenceText = fs.readFileSync(path.join(payload, "LICENSE.txt"), "utf8");
  await page.getByRole("document", { name: "Licence text" }).filter({ hasText: licenceText.trim() }).waitFor();
  // The text scrolls in its box; the window itself never scrolls.
  const fits = await page.evaluate(() => {
    const box = document.getElementById("licence-text");
    return { boxScrolls: box.scrollHeight > box.clientHeight,
             pageFits: document.documentElement.scrollHeight <= innerHeight };
  });
  assert.deepEqual(fits, { boxScrolls: true, pageFits: true });
  const next = page.getByRole("button", { name: "Next" });
  assert.equal(await next.isDisabled(), true);
  await page.getByLabel("I accept the licence").check();
  await next.click();
  assert.equal(await focused(page), "destination-title");
  assert.equal(await currentStep(page), "Folder");
  const dest = path.join(tmp, "Programs", "Quorvane");
  const field = page.getByLabel("Install Quorvane into:");
  assert.equal(await field.inputValue(), path.join(tmp, ".local", "share", "quorvane"));

  // A folder with someone else's files gets a Quorvane folder inside it, and
  // the page says so before anything is installed.
  const foreign = path.join(tmp, "foreign");
  fs.mkdirSync(foreign);
  fs.writeFileSync(path.join(foreign, "mine.txt"), "mine");
  await field.fill(foreign);
  await goesTo(page, path.join(foreign, "Quorvane"));
  assert.deepEqual(fs.readdirSync(foreign), ["mine.txt"]);

  await field.fill(dest);
  await goesTo(page, dest);
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-progress").waitFor();
  assert.equal(await focused(page), "progress-title");
  assert.equal(await currentStep(page), "Installing");
  // Each text the percentage shows, as the page writes it.
  const seen = await page.locator("#progress-percent").evaluateHandle((el) => {
    const texts = new Set([el.textContent]);
    new MutationObserver(() => texts.add(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
    return texts;
  });
  await page.locator("#view-finish").waitFor({ timeout: bound(30000) });
  const shown = await seen.evaluate((texts) => [...texts]);
  assert.ok(shown.length > 1, `the live text should move, saw ${shown}`);
  assert.equal(await page.locator("#progress-bar").evaluate((el) => el.value), 100);
  assert.equal(await focused(page), "finish-title");
  assert.match(await page.locator("#finish-message").textContent(), /installed into/);
  assert.equal(await currentStep(page), "Finished");
  await snap(page, "finish-app-window");
  // As wizards do: Launch is ticked, Open the folder is not.
  assert.equal(await page.getByLabel("Launch Quorvane").isChecked(), true);
  assert.equal(await page.getByLabel("Open the folder").isChecked(), false);

  // The uninstaller beside the product is the uninstall test's.
  const installed = listFiles(dest).filter((f) => f !== ".quorvane-install.json" &&
                                                  !f.startsWith("Uninstall/"));
  assert.deepEqual(installed, listFiles(payload));
  assert.ok(fs.existsSync(path.join(dest, "Uninstall", "installer", "backend.py")));
  for (const f of installed) {
    assert.ok(fs.readFileSync(path.join(dest, f)).equals(fs.readFileSync(path.join(payload, f))), f);
  }
  assert.equal(fs.readFileSync(path.join(foreign, "mine.txt"), "utf8"), "mine");

  const pressed = performance.now();
  await page.getByRole("button", { name: "Finish" }).click();
  assert.equal(await withTimeout(b.exited, FINISH_BOUND + 4000, "backend end after Finish"), 0);
  await withTimeout(win.exited, 5000, "browser end after Finish");
  await win.cdp.close().catch(() => {});
  const gone = b.lineAt(/The page has gone/);
  assert.ok(gone, "the backend never saw the page go:\n" + b.output());
  t.diagnostic(`Finish to stream gone ${Math.round(gone - pressed)} ms, ` +
               `stream gone to browser end ${Math.round(win.exitedAt - gone)} ms, ` +
               `browser end to backend end ${Math.round(b.exitedAt - win.exitedAt)} ms`);
  assert.ok(win.exitedAt < b.exitedAt, "the backend ended before the browser");
  // The line reaches us a little after the backend saw the page go.
  assert.ok(b.exitedAt - gone >= FINISH_GRACE - 300, "the backend did not wait the grace time");
  assert.ok(b.exitedAt - pressed < FINISH_BOUND, "the backend waited for the bound");
  // The browser's own requests (its icon among them) were all answered.
  assert.doesNotMatch(b.output(), /Refused|WARNING|Traceback/);
});

test("the folder picker: Select takes the highlighted folder, else the open one", async () => {
  const { b, page } = await openPage([]);
  const pick = path.join(tmp, "pick");
  for (const name of ["alpha", "beta", "gamma", ".hidden"]) fs.mkdirSync(path.join(pick, name), { recursive: true });
  fs.writeFileSync(path.join(pick, "a-file.txt"), "x");
  await toFolder(page);
  const field = page.getByLabel("Install Quorvane into:");
  await field.fill(path.join(pick, "not", "yet"));

  await page.getByRole("button", { name: "Browse…" }).click();
  const dialog = page.getByRole("dialog", { name: "Choose a folder" });
  const list = dialog.getByRole("listbox", { name: "Folders" });
  await dialog.getByRole("option", { name: "alpha" }).waitFor();
  // Opens at the nearest folder that exists, lists folders only, hides dot folders.
  assert.equal(await dialog.locator("#picker-path").textContent(), pick);
  assert.deepEqual(await dialog.getByRole("option").allTextContents(), ["alpha", "beta", "gamma"]);
  assert.equal(await focused(page), "picker-list");
  const active = () => list.evaluate((el) => document.getElementById(
    el.getAttribute("aria-activedescendant"))?.textContent ?? null);
  const where = () => dialog.locator("#picker-path").textContent();
  const target = (text) => dialog.locator("#picker-target").filter({ hasText: new RegExp(
    "^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }).waitFor();

  // Nothing is highlighted in a folder just opened: Select would take the open
  // folder, and since it holds other files, a Quorvane folder inside it.
  assert.equal(await active(), null);
  await target(path.join(pick, "Quorvane"));

  // Keyboard only: move, open, go up (keeping the place), jump by letter.
  await page.keyboard.press("ArrowDown");
  assert.equal(await active(), "alpha");
  await page.keyboard.press("ArrowDown");
  assert.equal(await active(), "beta");
  await target(path.join(pick, "beta"));
  await page.keyboard.press("Enter");
  await dialog.getByText("No folders here.").waitFor();
  assert.equal(await where(), path.join(pick, "beta"));
  await target(path.join(pick, "beta"));
  await page.keyboard.press("Backspace");
  await dialog.getByRole("option", { name: "alpha" }).waitFor();
  assert.equal(await active(), "beta");
  await page.keyboard.press("g");
  assert.equal(await active(), "gamma");
  await target(path.join(pick, "gamma"));
  // The mouse: one click highlights, a double click opens.
  await dialog.getByRole("option", { name: "alpha" }).click();
  assert.equal(await active(), "alpha");
  assert.equal(await where(), pick);
  await dialog.getByRole("option", { name: "gamma" }).click();
  await target(path.join(pick, "gamma"));
  await snap(page, "picker");

  // Select takes the highlighted folder, and the folder step agrees.
  await dialog.getByRole("button", { name: "Select folder" }).click();
  assert.equal(await dialog.isVisible(), false);
  assert.equal(await field.inputValue(), path.join(pick, "gamma"));
  assert.equal(await focused(page), "browse");
  await goesTo(page, path.join(pick, "gamma"));

  // Typed, the folder of other files gets the same rule as picked.
  await field.fill(pick);
  await goesTo(page, path.join(pick, "Quorvane"));

  // New folder: a name that is not one plain folder name is refused, in place.
  await page.getByRole("button", { name: "Browse…" }).click();
  await dialog.getByRole("option", { name: "alpha" }).waitFor();
  assert.equal(await where(), pick);
  await dialog.getByRole("button", { name: "New folder" }).click();
  const name = dialog.getByLabel("Name of the new folder:");
  assert.equal(await focused(page), "picker-new-name");
  for (const bad of ["../escaped", "a/b", ".."]) {
    await name.fill(bad);
    await page.keyboard.press("Enter");
    await dialog.getByRole("alert").filter({ hasText: /folder (name )?cannot/ }).waitFor();
  }
  await snap(page, "picker-bad-name");
  assert.deepEqual(fs.readdirSync(tmp).filter((n) => n === "escaped"), []);
  assert.deepEqual(fs.readdirSync(pick).sort(), [".hidden", "a-file.txt", "alpha", "beta", "gamma"]);
  // Escape in the name field drops the name, not the dialog.
  await page.keyboard.press("Escape");
  assert.equal(await name.isVisible(), false);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await focused(page), "picker-new");
  await page.keyboard.press("Enter");
  await name.fill("Apps");
  await dialog.getByRole("button", { name: "Create" }).click();
  await dialog.getByText("No folders here.").waitFor();
  assert.ok(fs.statSync(path.join(pick, "Apps")).isDirectory());
  assert.equal(await where(), path.join(pick, "Apps"));
  await target(path.join(pick, "Apps"));
  await dialog.getByRole("button", { name: "Select folder" }).click();
  assert.equal(await dialog.isVisible(), false);
  assert.equal(await field.inputValue(), path.join(pick, "Apps"));

  // Up past the top reaches the starting places; Escape leaves the field alone.
  await page.getByRole("button", { name: "Browse…" }).click();
  await dialog.getByText("No folders here.").waitFor();
  const up = dialog.getByRole("button", { name: "Up" });
  for (let i = 0; i < 40 && !(await up.isDisabled()); i++) {
    const before = await where();
    await up.click();
    await page.waitForFunction((b) => document.getElementById("picker-path").textContent !== b, before);
  }
  assert.equal(await where(), "This computer");
  await dialog.getByRole("option", { name: /Home folder/ }).waitFor();
  await dialog.getByRole("option", { name: "/", exact: true }).waitFor();
  // Going up keeps the place: the folder left is the one highlighted.
  assert.equal(await active(), "/");
  await snap(page, "picker-places");
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isVisible(), false);
  assert.equal(await field.inputValue(), path.join(pick, "Apps"));

  await goesTo(page, path.join(pick, "Apps"));
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-finish").waitFor();
  assert.ok(fs.existsSync(path.join(pick, "Apps", ".quorvane-install.json")));
  await page.close();
  b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 10000, "backend end");
});

test("problems are named on the folder step, before Install, in plain words", async () => {
  const { b, page } = await openPage([]);
  await toFolder(page);
  const field = page.getByLabel("Install Quorvane into:");
  const letter = path.join(tmp, "letter.txt");
  fs.writeFileSync(letter, "x");
  const cases = [
    // typed, the words, whether the system's own words follow as a detail
    [path.join(letter, "Quorvane"), /letter\.txt is a file, so the folder .* cannot be made/, false],
    ["/proc/quorvane-x", /cannot be installed into \/proc\/quorvane-x\. The system does not allow new folders in \/proc\. Choose/, true],
    ["relative/folder", /Enter the full path/, false],
  ];
  for (const [typed, words, detail] of cases) {
    await field.fill(typed);
    await refused(page, words);
    const text = await page.locator("#destination-problem").textContent();
    assert.doesNotMatch(text, /Errno|No such file/, text);
    const details = page.locator("#destination-detail");
    assert.equal(await details.isVisible(), detail, typed);
    if (detail) assert.match(await details.textContent(), /^Details: No such file or directory/);
    if (typed === "/proc/quorvane-x") await snap(page, "destination-problem");
    // Enter does not get past the refusal either.
    await field.press("Enter");
    assert.equal(await page.locator("#view-destination").isVisible(), true);
  }
  assert.equal(fs.readFileSync(letter, "utf8"), "x");
  // Space: both figures, updated as the folder changes.
  await field.fill(path.join(tmp, "roomy", "Quorvane"));
  await goesTo(page, path.join(tmp, "roomy", "Quorvane"));
  assert.equal(await page.locator("#destination-error").isVisible(), false);
  assert.match(await page.locator("#space-needed").textContent(), /^\d+(\.\d+)? KB$/);
  assert.match(await page.locator("#space-free").textContent(), /^\d+(\.\d+)? [KMGT]B$/);
  assert.equal(await page.getByRole("button", { name: "Install" }).isDisabled(), false);
  await page.close();
  b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 10000, "backend end");
});

test("not enough space refuses Install with both figures", async (t) => {
  // A real full drive: an 8 KiB tmpfs that only the backend sees, mounted in
  // a mount namespace of its own (needs root, as the test machine runs).
  const drive = fs.mkdtempSync(path.join(tmp, "small-drive-"));
  const probe = spawnSync("unshare", ["-m", "sh", "-c", 'mount -t tmpfs -o size=8k tmpfs "$0"', drive]);
  if (probe.status !== 0) return t.skip("cannot mount a private drive here (needs root)");
  const { b, page } = await openPage([], undefined, {}, ["unshare", "-m", "sh", "-c",
    'mount -t tmpfs -o size=8k tmpfs "$0" && exec "$@"', drive]);
  await toFolder(page);
  await page.getByLabel("Install Quorvane into:").fill(path.join(drive, "Quorvane"));
  await refused(page, /not enough free space .* it needs \d[\d.]* KB, and \d[\d.]* KB are free/);
  const free = await page.locator("#space-free").textContent();
  const needed = await page.locator("#space-needed").textContent();
  assert.match(await page.locator("#destination-problem").textContent(),
               new RegExp(`needs ${needed}, and ${free} are free`));
  await snap(page, "destination-full-drive");
  await page.close();
  b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 10000, "backend end");
});

test("a failure and a deliberate Cancel each get their own view", async () => {
  const failing = await openPage(["--file-delay", "0.3"]);
  let page = failing.page;
  await toFolder(page);
  let field = page.getByLabel("Install Quorvane into:");

  // Fails only after Install: a file takes the folder's place while copying.
  const late = path.join(tmp, "late", "Quorvane");
  await field.fill(late);
  await goesTo(page, late);
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-progress").waitFor();
  fs.writeFileSync(late, "x");
  await page.getByRole("heading", { name: "Installation failed" }).waitFor({ timeout: bound(20000) });
  assert.equal(await focused(page), "error-title");
  assert.match(await page.getByRole("alert").filter({ hasText: "is a file" }).textContent(), /is a file/);
  assert.equal(fs.readFileSync(late, "utf8"), "x");
  assert.deepEqual(fs.readdirSync(path.dirname(late)), ["Quorvane"]);
  const failed = page.locator("#view-error");
  assert.equal(await failed.getByRole("button", { name: "Close" }).isVisible(), true);
  await snap(page, "failed");
  await failed.getByRole("button", { name: "Back" }).click();
  await page.locator("#view-destination").waitFor();
  await refused(page, /is a file, not a folder/);
  await page.close();
  failing.b.proc.kill();
  await withTimeout(failing.b.exited, 15000, "backend end");

  // Each install here is held after its first file until Cancel ends the wait.
  const { b, page: held } = await openPage(["--file-delay", "3600"]);
  page = held;
  await toFolder(page);
  field = page.getByLabel("Install Quorvane into:");
  const parent = path.join(tmp, "cancelled");
  await field.fill(path.join(parent, "Quorvane"));
  await goesTo(page, path.join(parent, "Quorvane"));
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-progress").waitFor();
  // Cancel asks first; the safe answer has the focus, and the install goes on.
  await page.getByRole("button", { name: "Cancel" }).click();
  const ask = page.getByRole("dialog", { name: "Exit Setup?" });
  await ask.waitFor();
  assert.equal(await focused(page), "confirm-no");
  await snap(page, "cancel-asks");
  await ask.getByRole("button", { name: "No" }).click();
  assert.equal(await page.locator("#view-progress").isVisible(), true);
  await page.getByRole("button", { name: "Cancel" }).click();
  await ask.getByRole("button", { name: "Yes" }).click();
  await page.getByRole("heading", { name: "Installation cancelled" }).waitFor();
  assert.equal(await focused(page), "cancelled-title");
  // Calm: no alert, nothing in the colour of errors, and said once.
  const view = page.locator("#view-cancelled");
  assert.equal(await view.getByRole("alert").count(), 0);
  assert.match(await view.textContent(), /Nothing was changed/);
  assert.equal((await view.textContent()).match(/Installation cancelled/gi).length, 1);
  assert.equal(await view.locator(".error").count(), 0);
  assert.equal(fs.existsSync(parent), false);
  await snap(page, "cancelled");

  // Back offers the destination again; Close ends Setup, and since this tab
  // cannot be closed by script, the page lets go and the backend ends early.
  await view.getByRole("button", { name: "Back" }).click();
  await page.locator("#view-destination").waitFor();
  await goesTo(page, path.join(parent, "Quorvane"));
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-progress").waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await ask.getByRole("button", { name: "Yes" }).click();
  await view.waitFor();
  const pressed = performance.now();
  await view.getByRole("button", { name: "Close" }).click();
  await page.getByRole("heading", { name: "Setup has ended" }).waitFor();
  assert.equal(await withTimeout(b.exited, FINISH_BOUND + 4000, "backend end after Close"), 0);
  assert.ok(b.exitedAt - pressed >= FINISH_GRACE, "ended before the grace time");
  assert.ok(b.exitedAt - pressed < FINISH_BOUND, "the page held on to its stream");
  assert.ok(b.lineAt(/The page has gone/), b.output());
  await page.close();
});

test("Cancel before installing leaves Setup, and a product without a licence has no licence step", async () => {
  // A home of its own: no earlier install to name.
  const home = fs.mkdtempSync(path.join(tmp, "home-"));
  const { b, page, url } = await openPage([], undefined, { HOME: home });
  await page.route("**/api/info**", async (route) => {
    const info = await (await route.fetch()).json();
    await route.fulfill({ json: { ...info, licence: false } });
  });
  await page.goto(url);
  await page.locator("#view-welcome").waitFor();
  assert.deepEqual(await page.locator("#steps li:visible").allTextContents(),
                   ["Welcome", "Folder", "Installing", "Finished"]);
  await page.getByRole("button", { name: "Next" }).click();
  assert.equal(await focused(page), "destination-title");
  await page.getByRole("button", { name: "Back" }).click();
  assert.equal(await focused(page), "welcome-title");
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("dialog", { name: "Exit Setup?" }).getByRole("button", { name: "Yes" }).click();
  await page.getByRole("heading", { name: "Setup has ended" }).waitFor();
  assert.match(await page.locator("#closed-message").textContent(), /Quorvane was not installed/);
  assert.equal(await withTimeout(b.exited, FINISH_BOUND + 4000, "backend end after Cancel"), 0);
  await page.close();
});

test("an earlier install is named with what will happen; an older version over a newer asks", async () => {
  const { b, page } = await openPage([]);
  await toFolder(page);
  const field = page.getByLabel("Install Quorvane into:");
  const earlier = (name, version) => {
    const folder = path.join(tmp, "earlier", name);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, ".quorvane-install.json"), JSON.stringify(
      { product: "quorvane", version, files: [] }));
    fs.writeFileSync(path.join(folder, "notes.txt"), "mine");
    return folder;
  };
  const notice = page.getByRole("status").filter({ hasText: /installed in this folder|earlier install/ });
  for (const [version, words] of [["0.9.0", /Quorvane 0\.9\.0 is installed in this folder\. It will be updated to 1\.0\.0/],
                                  ["1.0.0", /already installed .* installed again/]]) {
    await field.fill(earlier("v" + version, version));
    await notice.filter({ hasText: words }).waitFor();
  }
  const newer = earlier("newer", "2.0.0");
  await field.fill(newer);
  await notice.filter({ hasText: /A newer version, Quorvane 2\.0\.0/ }).waitFor();
  await snap(page, "destination-newer");
  await page.getByRole("button", { name: "Install" }).click();
  const ask = page.getByRole("dialog", { name: "Replace a newer version?" });
  await ask.waitFor();
  await ask.getByRole("button", { name: "Keep the newer version" }).click();
  assert.equal(await page.locator("#view-destination").isVisible(), true);
  assert.equal(JSON.parse(fs.readFileSync(path.join(newer, ".quorvane-install.json"))).version, "2.0.0");
  await page.getByRole("button", { name: "Install" }).click();
  await ask.getByRole("button", { name: "Replace it" }).click();
  await page.locator("#view-finish").waitFor();
  // Finished says what was done.
  assert.match(await page.locator("#finish-message").textContent(),
               /Quorvane in .*newer was changed from 2\.0\.0 to 1\.0\.0\./);
  assert.equal(fs.readFileSync(path.join(newer, "notes.txt"), "utf8"), "mine");
  await page.close();
  b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 10000, "backend end");
});

test("Finish starts the program and opens the folder once the window has gone", async () => {
  const fake = fs.mkdtempSync(path.join(tmp, "bin-"));
  const record = path.join(fake, "record");
  // The folder opener, observed: what it was asked to open, and from where.
  fs.writeFileSync(path.join(fake, "xdg-open"), `#!/bin/sh\necho "$@" > "${record}.open"\n`, { mode: 0o755 });
  const { b, page } = await openPage([], undefined, { PATH: fake + ":" + process.env.PATH });
  await toFolder(page);
  const dest = path.join(tmp, "launched", "Quorvane");
  await page.getByLabel("Install Quorvane into:").fill(dest);
  await goesTo(page, dest);
  await page.getByRole("button", { name: "Install" }).click();
  await page.locator("#view-finish").waitFor();
  // The installed program, observed: where it runs, in which session, with what.
  fs.writeFileSync(path.join(dest, "bin", "quorvane"),
                   `#!/bin/sh\nset -- "$@" $(cat /proc/$$/stat)\necho "$PWD $# $1 $6 $PYTHONUTF8" > "${record}.launch"\n`);
  await page.getByLabel("Open the folder").check();
  await snap(page, "finish-choices");
  const backendSession = fs.readFileSync(`/proc/${b.proc.pid}/stat`, "utf8").split(" ")[5];
  await page.getByRole("button", { name: "Finish" }).click();
  assert.equal(await withTimeout(b.exited, FINISH_BOUND + 4000, "backend end after Finish"), 0);
  await page.close();
  const launched = fs.readFileSync(record + ".launch", "utf8").trim().split(" ");
  assert.equal(launched[0], dest, "not started in its folder");
  assert.equal(Number(launched[1]), 52, "started with arguments: " + launched);
  // Detached: a session of its own, not the installer's.
  assert.equal(launched[3], launched[2], "not the leader of its own session");
  assert.notEqual(launched[3], backendSession, "in the installer's session");
  assert.equal(launched[4], undefined, "the installer's settings went along");
  assert.equal(fs.readFileSync(record + ".open", "utf8").trim(), dest);
  assert.ok(b.lineAt(/Started /) >= b.lineAt(/The page has gone|still open/), b.output());
});

test("when the backend dies the page says so and disables its buttons", async () => {
  const { b, page } = await openPage([]);
  await toFolder(page);
  b.proc.kill("SIGKILL");
  await withTimeout(b.exited, 5000, "backend killed");
  const killed = performance.now();
  const alert = page.getByRole("alert").filter({ hasText: "The installer has stopped" });
  await alert.waitFor({ timeout: bound(15000) });
  assert.ok(performance.now() - killed > 1500, "gave up without trying again");
  // The button that starts the install reads Repair here: an earlier test installed.
  for (const name of ["Back", /^(Install|Repair|Update)$/, "Browse…"]) {
    assert.equal(await page.getByRole("button", { name }).isDisabled(), true, String(name));
  }
  assert.equal(await page.getByLabel("Install Quorvane into:").isDisabled(), true);
  assert.equal(await focused(page), "stopped");
  await snap(page, "stopped");
  await page.close();
});

test("the progress view: named bar, live text, long Windows paths wrapped at backslashes", async () => {
  const long = "C:\\Users\\Annemarie\\AppData\\Local\\Programs\\QuorvaneInstallerTests\\" +
               "VeryLongSubfolderName\\AnotherLevelOfFolders\\YetAnotherLevel\\Quorvane";
  const { b, page, url } = await openPage([], { width: 420, height: 560 });
  // Stands in for a backend on Windows: one running install into that path.
  const running = { phase: "running", run: 1, version: 5, percent: 40, message: "",
                    file: "bin\\quorvane.cmd", destination: long };
  await page.route("**/api/info**", (r) => r.fulfill({ json: {
    product: "Quorvane", version: "1.0.0", defaultDestination: long, state: running } }));
  await page.route("**/api/events**", (r) => r.fulfill({
    contentType: "application/x-ndjson", body: JSON.stringify(running) + "\n" }));
  await page.goto(url);
  await page.locator("#view-progress").waitFor();
  assert.equal(await focused(page), "progress-title");
  const bar = page.getByRole("progressbar", { name: "Installation progress" });
  assert.equal(await bar.evaluate((el) => el.value), 40);
  assert.equal(await page.getByRole("status").textContent(), "40 %");
  const layout = await page.locator("#progress-destination").evaluate((el) => {
    const tops = new Set();
    const split = [];
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length > 1) split.push(node.textContent);
      for (const r of rects) tops.add(Math.round(r.top));
    }
    const card = el.closest(".view");
    return { lines: tops.size, split, overflow: card.scrollWidth > card.clientWidth,
             text: el.textContent };
  });
  assert.equal(layout.text, long);
  assert.ok(layout.lines > 1, "the path should take more than one line");
  assert.deepEqual(layout.split, [], "broke inside a folder name");
  assert.equal(layout.overflow, false);
  await snap(page, "progress-long-path");
  await page.close();
  b.proc.kill("SIGTERM");
  await withTimeout(b.exited, 10000, "backend end");
});

test("with --auto-exit the backend ends once the page is closed", async () => {
  const { b, page } = await openPage(["--auto-exit", "--auto-exit-grace", "1",
                                      "--auto-exit-first-wait", "20"]);
  await page.waitForTimeout(2000);
  assert.equal(b.proc.exitCode, null, "ended while the page was open");
  const closedAt = performance.now();
  await page.close();
  assert.equal(await withTimeout(b.exited, 10000, "auto exit"), 0);
  assert.ok(b.exitedAt - closedAt >= 900, "ended before the grace time");
  assert.match(b.output(), /the page was closed/);
});

// A real process that keeps a file of the folder open until told to end.
function holdOpen(file) {
  const proc = spawn("python3", ["-c", "import sys; f = open(sys.argv[1], 'rb'); " +
                                 "print('holding', flush=True); sys.stdin.read()", file],
                     { stdio: ["pipe", "pipe", "inherit"] });
  const holding = new Promise((resolve, reject) => {
    proc.stdout.on("data", (chunk) => { if (String(chunk).includes("holding")) resolve(); });
    proc.on("exit", (code) => reject(new Error(`the holder ended (${code})`)));
  });
  const ended = new Promise((resolve) => proc.on("exit", resolve));
  return { proc, holding, end: () => { proc.stdin.end(); return ended; } };
}

test("a program using the files is named before the update, with Retry and Cancel", async () => {
  const dest = path.join(tmp, "held", "Quorvane");
  execFileSync("python3", [backend, "--unattended", "--destination", dest],
               { env: { ...process.env, HOME: tmp } });
  const holder = holdOpen(path.join(dest, "README.txt"));
  await withTimeout(holder.holding, 10000, "the holder");
  const { b, page } = await openPage([]);
  try {
    await toFolder(page);
    await page.getByLabel("Install Quorvane into:").fill(dest);
    await page.getByRole("status").filter({ hasText: /installed again/ }).waitFor();
    const held = page.locator("#view-held");
    const named = [`python3 (${holder.proc.pid}) is using files in this folder.`];
    await page.locator("#install").click();
    await held.waitFor();
    assert.equal(await focused(page), "held-title");
    assert.deepEqual(await page.locator("#held-list li").allInnerTexts(), named);
    assert.match(await page.locator("#held-message").innerText(),
                 /cannot be updated while programs are using its files\. Close them/);
    await snap(page, "held");
    // Cancel: nothing was changed, and Back leads to the folder again.
    await held.getByRole("button", { name: "Cancel" }).click();
    await page.locator("#view-cancelled").waitFor();
    await page.locator("#view-cancelled").getByRole("button", { name: "Back" }).click();
    await page.locator("#view-destination").waitFor();
    await page.locator("#install").click();
    await held.waitFor();
    // Retry while it still runs: named again (the list is drawn anew from the new
    // answer); once it has ended, the update goes on.
    await page.evaluate(() => document.getElementById("held-list").replaceChildren());
    await held.getByRole("button", { name: "Retry" }).click();
    await page.locator("#held-list li").filter({ hasText: String(holder.proc.pid) }).waitFor();
    await page.locator("#held-retry:enabled").waitFor();
    assert.equal(await held.isVisible(), true);
    await holder.end();
    await held.getByRole("button", { name: "Retry" }).click();
    await page.locator("#view-finish").waitFor();
    assert.match(await page.locator("#finish-message").textContent(), /installed again/);
  } finally {
    holder.proc.kill();
    await page.close();
    b.proc.kill("SIGTERM");
    await withTimeout(b.exited, 10000, "backend end");
  }
});
