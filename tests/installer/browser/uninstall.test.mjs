// Drives the uninstall page in Debian's Chromium, on the uninstaller that an
// unattended install left: what goes and what stays, Uninstall, Finished
// with the user's files named, and the backend's end after Finish.
// Screenshots of each view go to build/installer-browser/uninstall-*.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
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
const artefacts = path.join(root, "build", "installer-browser");
const PREFIX = "QRV_INSTALLER_READY ";

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch { /* try the next name */ }
  }
  throw new Error("chromium is not on PATH");
}

let browser;
let tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-uninstall-"));
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

function env(home) {
  return { ...process.env, PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8", HOME: home,
           XDG_DATA_HOME: "", XDG_STATE_HOME: "" };
}

function startUninstaller(script, home) {
  const proc = spawn("python3", ["-u", script, "--port", "0", "--auto-exit"],
                     { cwd: path.dirname(script), env: env(home),
                       stdio: ["ignore", "pipe", "pipe"] });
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
    exited.then((code) => reject(new Error(`uninstaller ended (${code}):\n${out}`)));
  });
  return { proc, ready, exited, output: () => out };
}

const shot = (page, name) =>
  page.screenshot({ path: path.join(artefacts, `uninstall-${name}.png`) });

test("the uninstall page: what goes, what stays, Uninstall, Finished", async () => {
  const home = path.join(tmp, "home");
  const dest = path.join(tmp, "apps", "Quorvane");
  fs.mkdirSync(home);
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  fs.writeFileSync(path.join(dest, "my notes.txt"), "mine");
  fs.mkdirSync(path.join(dest, "projects"));
  fs.writeFileSync(path.join(dest, "projects", "plan.txt"), "mine too");
  fs.writeFileSync(path.join(dest, "README.txt"), "changed by the user");
  const menu = path.join(home, ".local", "share", "applications", "quorvane.desktop");
  assert.ok(fs.existsSync(menu));

  const u = startUninstaller(path.join(dest, "Uninstall", "installer", "backend.py"), home);
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  try {
    await page.goto(await u.ready);
    const confirm = page.locator("#view-confirm");
    await confirm.waitFor();
    assert.equal(await currentStep(page), "Uninstall");
    assert.equal(await page.title(), "Uninstall Quorvane");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-title");
    assert.match(await page.locator("#confirm-destination").innerText(), /apps\/Quorvane/);
    assert.match(await page.locator("#confirm-kept").innerText(),
                 /Your own 2 files and folders in .* stay where they are: my notes\.txt, projects\//);
    assert.match(await page.locator("#confirm-changed").innerText(), /README\.txt/);
    // The menu entry is a shortcut; the icon it shows is not counted as one.
    assert.equal(await page.locator("#confirm-shortcuts").innerText(), "its shortcut and its icon");
    assert.equal(await page.locator("#confirm-shortcuts").isVisible(), true);
    await shot(page, "1-confirm");

    await page.click("#uninstall");
    await page.locator("#view-finish").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "finish-title");
    assert.equal(await currentStep(page), "Finished");
    assert.deepEqual(await page.locator("#finish-kept li").allInnerTexts(),
                     ["my notes.txt", "projects/plan.txt"]);
    assert.match(await page.locator("#finish-message").innerText(),
                 /Quorvane was uninstalled from .*Quorvane\. .*README\.txt/);
    await shot(page, "2-finished");

    assert.deepEqual(fs.readdirSync(dest).sort(), ["my notes.txt", "projects"]);
    assert.ok(!fs.existsSync(menu), "the menu entry has gone");
    await page.click("#finish");
    assert.equal(await Promise.race([u.exited, new Promise((r) => setTimeout(() => r("late"), bound(15000)))]), 0,
                 u.output());
  } finally {
    await page.close();
    u.proc.kill();
  }
});

test("Esc on the uninstall page is Cancel: nothing goes, and the page says so", async () => {
  const home = path.join(tmp, "home-esc");
  const dest = path.join(tmp, "apps-esc", "Quorvane");
  fs.mkdirSync(home);
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  const before = fs.readdirSync(dest).sort();
  const u = startUninstaller(path.join(dest, "Uninstall", "installer", "backend.py"), home);
  const page = await browser.newPage();
  try {
    await page.goto(await u.ready);
    await page.locator("#view-confirm").waitFor();
    // Uninstall is the default button; Cancel the last, at the right.
    assert.deepEqual(await page.locator("#view-confirm .buttons button").allTextContents(),
                     ["Uninstall", "Cancel"]);
    await page.keyboard.press("Escape");
    await page.getByRole("heading", { name: "The uninstaller has ended" }).waitFor();
    assert.match(await page.locator("#closed-message").innerText(), /Quorvane was not uninstalled/);
    assert.equal(await Promise.race([u.exited, new Promise((r) => setTimeout(() => r("late"), bound(15000)))]), 0,
                 u.output());
    assert.match(u.output(), /Closing: the Cancel button was pressed/);
    assert.deepEqual(fs.readdirSync(dest).sort(), before);
  } finally {
    await page.close();
    u.proc.kill();
  }
});

test("with nothing of the user's in the folder, no box of kept files", async () => {
  const home = path.join(tmp, "home-empty");
  const dest = path.join(tmp, "apps-empty", "Quorvane");
  fs.mkdirSync(home);
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  const u = startUninstaller(path.join(dest, "Uninstall", "installer", "backend.py"), home);
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  try {
    await page.goto(await u.ready);
    await page.locator("#view-confirm").waitFor();
    assert.match(await page.locator("#confirm-kept").innerText(),
                 /There are no files of your own in that folder; it is removed with the program\./);
    assert.equal(await page.locator("#confirm-changed").isHidden(), true, "nothing changed");
    await page.click("#uninstall");
    await page.locator("#view-finish").waitFor();
    assert.equal(await page.locator("#finish-kept-box").isHidden(), true,
                 "the box of kept files is not shown empty");
    assert.equal(await page.locator("#finish-kept li").count(), 0);
    assert.ok(!fs.existsSync(dest), "the folder went with the program");
    await shot(page, "3-finished-nothing-kept");
    await page.click("#finish");
    assert.equal(await Promise.race([u.exited, new Promise((r) => setTimeout(() => r("late"), bound(15000)))]), 0,
                 u.output());
  } finally {
    await page.close();
    u.proc.kill();
  }
});

test("a program using the files is named, nothing is removed, and Retry goes on once it has ended", async () => {
  const home = path.join(tmp, "home-held");
  const dest = path.join(tmp, "held", "Quorvane");
  fs.mkdirSync(home);
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  const holder = spawn("python3", ["-c", "import sys; f = open(sys.argv[1], 'rb'); " +
                                   "print('holding', flush=True); sys.stdin.read()",
                                   path.join(dest, "bin", "quorvane")],
                       { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((resolve) => holder.on("exit", resolve));
  await new Promise((resolve) => holder.stdout.on("data", resolve));
  const before = fs.readdirSync(dest).sort();
  const u = startUninstaller(path.join(dest, "Uninstall", "installer", "backend.py"), home);
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  try {
    await page.goto(await u.ready);
    await page.locator("#view-confirm").waitFor();
    await page.click("#uninstall");
    const held = page.locator("#view-held");
    await held.waitFor();
    assert.deepEqual(await page.locator("#held-list li").allInnerTexts(),
                     [`python3 (${holder.pid}) is using files in this folder.`]);
    assert.match(await page.locator("#held-message").innerText(),
                 /cannot be uninstalled while programs are using its files/);
    assert.deepEqual(fs.readdirSync(dest).sort(), before, "nothing was removed");
    await shot(page, "3-held");
    holder.stdin.end();
    await ended;
    await held.getByRole("button", { name: "Retry" }).click();
    await page.locator("#view-finish").waitFor();
    assert.ok(!fs.existsSync(dest), "the folder has gone with the program");
  } finally {
    holder.kill();
    await page.close();
    u.proc.kill();
  }
});
