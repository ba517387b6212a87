// Progress in the user's terms: the product's files counted as the page
// confirmed them, never the uninstaller's own, and a "Show details" list of
// what was done, kept and skipped, which reads on after the progress.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { bound } from "../../wait_bounds.mjs";
import { artefacts, backend, env, findChromium, startBackend, stopBackend, withTimeout }
  from "./support.mjs";

let browser;
let tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-progress-"));
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const payloadFiles = (dir, base = dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap(
  (e) => e.isDirectory() ? payloadFiles(path.join(dir, e.name), base)
                         : [path.relative(base, path.join(dir, e.name))]);

// Opens the list and returns its lines.
async function detailLines(page) {
  const toggle = page.getByRole("button", { name: /^(Show|Hide) details$/ });
  if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  assert.equal(await toggle.textContent(), "Hide details");
  return page.getByRole("list", { name: "Details" }).getByRole("listitem").allTextContents();
}

test("the install: Show details lists each file and what was added and skipped", async () => {
  const home = path.join(tmp, "install");
  fs.mkdirSync(home);
  const b = startBackend(["--file-delay", "0.3"], home);
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  try {
    await page.goto(await withTimeout(b.ready, 30000, "ready line"));
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByLabel("I accept the licence").check();
    await page.getByRole("button", { name: "Next" }).click();
    const dest = path.join(home, "apps", "Quorvane");
    await page.getByLabel("Install Quorvane into:").fill(dest);
    await page.locator("#destination-target").filter({ hasText: dest }).waitFor();
    await page.getByRole("button", { name: "Install" }).click();
    await page.locator("#view-progress").waitFor();
    const files = payloadFiles(path.join(path.dirname(backend), "payload")).sort();
    // Collapsed at first; opened, it fills as the files go.
    const toggle = page.getByRole("button", { name: "Show details" });
    await toggle.waitFor();
    assert.equal(await toggle.getAttribute("aria-expanded"), "false");
    assert.equal(await page.getByRole("list", { name: "Details" }).isVisible(), false);
    await page.locator("#progress-count").filter({ hasText: new RegExp(`^Files copied: [1-9]\\d* of ${files.length}$`) }).waitFor();
    assert.match((await detailLines(page))[0], /^Copied /);
    await page.screenshot({ path: path.join(artefacts, "progress-details.png") });
    await page.locator("#view-finish").waitFor({ timeout: bound(30000) });
    // The list reads on in Finished, open as it was.
    const lines = await detailLines(page);
    assert.deepEqual(lines.filter((l) => l.startsWith("Copied ")).map((l) => l.slice(7)).sort(), files);
    for (const line of ["Added the uninstaller", "No desktop shortcut: not chosen"]) {
      assert.ok(lines.includes(line), line + " in " + lines.join(" | "));
    }
    assert.ok(lines.some((l) => /^Added the menu shortcut .*quorvane\.desktop$/.test(l)), lines.join(" | "));
    assert.equal(await page.locator("li.detail-skipped").count(), 1);
    await page.screenshot({ path: path.join(artefacts, "finish-details.png") });
    // Closed again, it stays closed.
    await page.getByRole("button", { name: "Hide details" }).click();
    assert.equal(await page.getByRole("list", { name: "Details" }).isVisible(), false);
  } finally {
    await page.close();
    await stopBackend(b);
  }
});

test("items missed between two states are counted where they were", async () => {
  const home = path.join(tmp, "gaps");
  fs.mkdirSync(home);
  const b = startBackend([], home);
  const page = await browser.newPage();
  try {
    const url = await withTimeout(b.ready, 30000, "ready line");
    const item = (n) => [n, n % 5 ? "done" : "kept", "line " + n];
    const states = [[1, 2, 3], [10, 11, 12]].map((ns, i) => ({
      phase: "running", run: 1, version: 5 + i, percent: 40, message: "", file: "a.txt",
      destination: "/x", count: [ns.at(-1), 20], details: { count: ns.at(-1), items: ns.map(item) } }));
    await page.route("**/api/info**", (r) => r.fulfill({ json: {
      product: "Quorvane", version: "1.0.0", defaultDestination: "/x", state: states[0] } }));
    await page.route("**/api/events**", (r) => r.fulfill({
      contentType: "application/x-ndjson", body: states.map((s) => JSON.stringify(s) + "\n").join("") }));
    await page.goto(url);
    await page.locator("#progress-count").filter({ hasText: "Files copied: 12 of 20" }).waitFor();
    assert.deepEqual(await detailLines(page), ["line 1", "line 2", "line 3", "6 more lines not shown",
                                               "line 10", "line 11", "line 12"]);
    assert.equal(await page.locator("li.detail-kept").textContent(), "line 10");
  } finally {
    await page.close();
    await stopBackend(b);
  }
});

test("the uninstall counts the files it confirmed, and never names the uninstaller's own", async () => {
  const home = path.join(tmp, "uninstall");
  const dest = path.join(tmp, "apps", "Quorvane");
  fs.mkdirSync(home);
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  fs.writeFileSync(path.join(dest, "my notes.txt"), "mine");
  const script = path.join(dest, "Uninstall", "installer", "backend.py");
  const u = startBackend(["--auto-exit", "--file-delay", "0.08"], home,
                         { script, cwd: path.dirname(script) });
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  try {
    await page.goto(await withTimeout(u.ready, 10000, "uninstaller ready"));
    const confirmed = Number(/(\d+) files? that Setup installed/.exec(
      await page.locator("#confirm-files").textContent())[1]);
    assert.ok(confirmed > 1);
    // Every text the progress shows, as the page writes it: no sampling to
    // miss one, however briefly it stood.
    await page.evaluate(() => {
      const file = document.getElementById("progress-file");
      const count = document.getElementById("progress-count");
      const view = document.getElementById("view-progress");
      window.progressShown = { named: [], counts: [] };
      const note = () => {
        if (view.hidden) return;
        progressShown.named.push(file.textContent);
        progressShown.counts.push(count.textContent);
      };
      for (const el of [file, count, view]) {
        new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true,
                                                 attributes: el === view });
      }
    });
    await page.getByRole("button", { name: "Uninstall" }).click();
    await page.locator("#view-progress").waitFor();
    // The removal goes on whatever the window does: closing it asks first.
    const questions = [];
    const asked = new Promise((resolve) => page.on("dialog", (d) => {
      questions.push(d.type());
      d.dismiss();
      resolve();
    }));
    await page.evaluate(() => setTimeout(() => { location.href = "about:blank"; }, 10));
    await withTimeout(asked, 10000, "the browser's question");
    assert.deepEqual(questions, ["beforeunload"]);
    // What the progress named while it ran.
    await page.locator("#view-finish").waitFor({ timeout: bound(60000) });
    const shown = await page.evaluate(() => progressShown);
    const named = new Set(shown.named);
    const counts = new Set(shown.counts);
    assert.ok(named.size > 1 && counts.size > 1, JSON.stringify(shown));
    assert.deepEqual([...named].filter((n) => n.startsWith("Uninstall/")), [], [...named].join(" | "));
    for (const c of counts) {
      const m = /^Files removed: (\d+) of (\d+)$/.exec(c);
      assert.ok(m, c);
      assert.equal(Number(m[2]), confirmed);
    }
    const lines = await detailLines(page);
    assert.equal(lines.filter((l) => /^Removed (?!the )/.test(l)).length, confirmed, lines.join(" | "));
    assert.ok(lines.includes("Removed the uninstaller"), lines.join(" | "));
    assert.ok(lines.includes("Kept your file my notes.txt"), lines.join(" | "));
    assert.ok(lines.some((l) => /^Removed the shortcut .*quorvane\.desktop$/.test(l)), lines.join(" | "));
    assert.ok(lines.some((l) => /^Removed the icon /.test(l)), lines.join(" | "));
    assert.equal(await page.locator("#progress-count").textContent(), `Files removed: ${confirmed} of ${confirmed}`);
    await page.screenshot({ path: path.join(artefacts, "uninstall-finish-details.png") });
    await page.getByRole("button", { name: "Finish" }).click();
    assert.equal(await withTimeout(u.exited, 15000, "uninstaller end"), 0);
  } finally {
    await page.close();
    await stopBackend(u);
  }
});
