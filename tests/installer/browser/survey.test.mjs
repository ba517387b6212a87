// The folder step shows what the backend says of the text now in the field,
// whatever order its answers come back in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { findChromium, startBackend, stopBackend, withTimeout } from "./support.mjs";

let browser;
let tmp;
const running = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-survey-"));
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  await Promise.all(running.map(stopBackend));
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("a late answer about an earlier text does not replace the newest", async () => {
  const home = path.join(tmp, "home");
  fs.mkdirSync(home);
  const b = startBackend([], home);
  running.push(b);
  const first = path.join(tmp, "first", "Quorvane");
  const second = path.join(tmp, "second", "Quorvane");
  const page = await browser.newPage();
  // Each folder the page has read an answer about, noted once its own code
  // has had the answer: the page's next task sees all it did with it.
  await page.addInitScript(() => {
    const json = Response.prototype.json;
    window.surveyed = [];
    Response.prototype.json = async function () {
      const data = await json.call(this);
      if (this.url.includes("/api/survey")) window.surveyed.push(data.destination);
      return data;
    };
  });
  // The question about the first folder is held back until released.
  let hold;
  const held = new Promise((resolve) => { hold = resolve; });
  await page.route("**/api/survey", (route) => {
    const asked = route.request().postDataJSON();
    if (asked.destination === first && !asked.whereOnly) hold(route);
    else route.continue();
  });
  await page.goto(await withTimeout(b.ready, 30000, "ready line"));
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("I accept the licence").check();
  await page.getByRole("button", { name: "Next" }).click();
  const field = page.getByLabel("Install Quorvane into:");
  const target = page.locator("#destination-target");

  await field.fill(first);
  const release = await withTimeout(held, 10000, "the question about the first folder");
  await field.fill(second);
  await target.filter({ hasText: second }).waitFor();
  await release.continue();
  await page.waitForFunction((folder) => window.surveyed.includes(folder), first);
  assert.equal(await target.textContent(), second);
  assert.equal(await field.inputValue(), second);
  assert.equal(await page.getByRole("button", { name: "Install" }).isDisabled(), false);
  await page.close();
});
