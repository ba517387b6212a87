// Welcome tells, before anything is chosen, that the installer's files are
// damaged (and goes no further), or that an author's own copy was not checked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { findChromium, root, startBackend, stopBackend, withTimeout } from "./support.mjs";

let browser;
let tmp;
const running = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-payload-"));
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  await Promise.all(running.map(stopBackend));
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A copy of installer/ as shipped, with its manifest.
function shipped(name) {
  const folder = path.join(tmp, name);
  execFileSync("python3", ["-B", "-c",
    "import sys; sys.path.insert(0, sys.argv[1]); import support; support.shipped_installer(sys.argv[2])",
    path.join(root, "tests", "installer"), folder]);
  return folder;
}

async function welcome(folder) {
  const home = path.join(folder, "..", path.basename(folder) + "-home");
  fs.mkdirSync(home, { recursive: true });
  const b = startBackend([], home, { script: path.join(folder, "backend.py") });
  running.push(b);
  const page = await browser.newPage();
  await page.goto(await withTimeout(b.ready, 30000, "ready line"));
  await page.locator("#view-welcome").waitFor();
  return page;
}

test("Welcome says the files are damaged and offers no Next", async () => {
  const folder = shipped("damaged");
  fs.truncateSync(path.join(folder, "payload", "README.txt"), 0);
  const page = await welcome(folder);
  const note = page.locator("#welcome-payload");
  await note.waitFor();
  assert.match(await note.textContent(),
               /^The installer's files are damaged or incomplete: payload\/README\.txt .*Download the installer again\.$/);
  assert.equal(await page.locator("#welcome-next").isDisabled(), true);
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#view-welcome").isVisible(), true);
  await page.close();
});

test("Welcome says an installer without a manifest was not checked, and goes on", async () => {
  const folder = shipped("unchecked");
  fs.unlinkSync(path.join(folder, "payload-manifest.txt"));
  const page = await welcome(folder);
  const note = page.locator("#welcome-payload");
  await note.waitFor();
  assert.match(await note.textContent(), /were not checked/);
  await page.locator("#welcome-next").click();
  await page.locator("#view-licence").waitFor();
  await page.close();
});

test("Welcome says nothing of the check when the files are as shipped", async () => {
  const page = await welcome(shipped("intact"));
  assert.equal(await page.locator("#welcome-payload").isHidden(), true);
  assert.equal(await page.locator("#welcome-next").isDisabled(), false);
  await page.close();
});
