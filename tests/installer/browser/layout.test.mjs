// Every view whole, its text and buttons, without scrolling the page: in the
// launcher's 1240 x 760 window, at 150 % and 200 % zoom (what is left of it in
// CSS pixels, drawn at that scale) and in a narrow window; below a width or
// height the step list is one line. Screenshots at 200 % go to
// build/installer-browser/zoom-200-*.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { bound } from "../../wait_bounds.mjs";
import { artefacts, backend, env, findChromium, setVersion, startBackend, stopBackend,
         withTimeout } from "./support.mjs";

let browser;
let tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-layout-"));
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

const SIZES = [
  // name, CSS size, scale, the step list as one line
  ["normal", { width: 1240, height: 760 }, 1, false],
  ["zoom-150", { width: 827, height: 507 }, 1.5, true],
  ["zoom-200", { width: 620, height: 380 }, 2, true],
  ["narrow", { width: 360, height: 640 }, 1, true],
];

// What does not show whole: the page or a view scrolling, or an element of
// the view (or of an open dialog) reaching out of the window.
function unseen(page) {
  return page.evaluate(() => {
    const out = [];
    const de = document.documentElement;
    if (de.scrollHeight > innerHeight || de.scrollWidth > innerWidth) out.push("the page scrolls");
    const dialog = document.querySelector("dialog[open]");
    const scope = dialog || document.querySelector(".view:not([hidden])");
    for (const el of [scope, ...scope.querySelectorAll("*")]) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest(".licence, #picker-list, .details-list")) continue;
      if (el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== "visible") {
        out.push((el.id || el.tagName) + " scrolls");
      }
      if (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5 || r.top < -0.5 || r.left < -0.5) {
        out.push((el.id || el.tagName) + " is outside the window");
      }
    }
    return out;
  });
}

function installed(home) {
  const dest = path.join(home, "apps", "Quorvane");
  fs.mkdirSync(home, { recursive: true });
  execFileSync("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  setVersion(dest, "0.9.0");
  return dest;
}

// Shows the page at a size and scale. The layout is the style sheet's alone
// (no script looks at the window), so a live page set to a size lays out as
// one loaded at that size does; one run of views then serves every size.
async function showAt(page, cdp, viewport, scale) {
  await page.setViewportSize(viewport);
  await cdp.send("Emulation.setDeviceMetricsOverride",
                 { ...viewport, deviceScaleFactor: scale, mobile: false });
  await page.waitForFunction(([w, h, s]) => innerWidth === w && innerHeight === h
                             && devicePixelRatio === s, [viewport.width, viewport.height, scale]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Checks the view at each of sizes: nothing unseen, the step list or its one
// line as the size asks; a screenshot at 200 %.
async function lookAt(page, sizes, view, step, prefix = "zoom-200-") {
  const cdp = await page.context().newCDPSession(page);
  try {
    for (const [name, viewport, scale, oneLine] of sizes) {
      await showAt(page, cdp, viewport, scale);
      assert.deepEqual(await unseen(page), [], `${name}: ${view}`);
      if (step) {
        const line = page.locator("#step-line");
        assert.equal(await line.isVisible(), oneLine, `${name}: the step line`);
        assert.equal(await page.locator("#steps").isVisible(), !oneLine, `${name}: the step list`);
        if (oneLine) assert.equal(await line.textContent(), step);
      }
      if (scale === 2) {
        // Drawn at the scale set: Playwright's own screenshot keeps the context's.
        const shot = await cdp.send("Page.captureScreenshot", { format: "png" });
        fs.writeFileSync(path.join(artefacts, `${prefix}${view}.png`), Buffer.from(shot.data, "base64"));
      }
    }
  } finally {
    await cdp.detach();
  }
}

// Through Licence to the folder step.
async function toFolder(page) {
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("I accept the licence").check();
  await page.getByRole("button", { name: "Next" }).click();
}

test("every view shows whole at 100 %, 150 % and 200 % zoom and in a narrow window", async () => {
  // An update, so that Welcome and the folder step carry their longest texts.
  const home = path.join(tmp, "views");
  const dest = installed(home);
  const look = (page, view, step) => lookAt(page, SIZES, view, step);
  // The install is held after its first file until the Cancel ends the wait,
  // however long the looks take.
  const b = startBackend(["--file-delay", "3600"], home);
  const page = await browser.newPage({ viewport: SIZES[0][1] });
  try {
    await page.goto(await withTimeout(b.ready, 30000, "ready line"));
    await page.locator("#welcome-earlier").filter({ hasText: /Setup will update/ }).waitFor();
    await look(page, "welcome", "Step 1 of 5: Welcome");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByLabel("I accept the licence").check();
    await look(page, "licence", "Step 2 of 5: Licence");
    await page.getByRole("button", { name: "Next" }).click();
    await page.locator("#destination-earlier").filter({ hasText: /will be updated/ }).waitFor();
    await page.locator("#space-free").filter({ hasText: /\d/ }).waitFor();
    await look(page, "folder", "Step 3 of 5: Folder");
    await page.getByRole("button", { name: "Browse…" }).click();
    await page.getByRole("option", { name: "bin" }).waitFor();
    await look(page, "picker");
    await page.keyboard.press("Escape");
    const field = page.getByLabel("Install Quorvane into:");
    await field.fill("/proc/quorvane-x");
    await page.locator("#destination-detail").filter({ hasText: /Details/ }).waitFor();
    await look(page, "folder-problem", "Step 3 of 5: Folder");
    await field.fill(dest);
    await page.getByRole("button", { name: "Update" }).click();
    await page.locator("#view-progress").waitFor();
    await look(page, "progress", "Step 4 of 5: Installing");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Exit Setup?" }).waitFor();
    await look(page, "exit-asks");
    await page.getByRole("button", { name: "Yes" }).click();
    await page.locator("#view-cancelled").waitFor();
    await look(page, "cancelled", "Step 4 of 5: Installing");
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator("#install").filter({ hasText: "Update" }).waitFor();
  } finally {
    await page.close();
    await stopBackend(b);
  }

  // The views after an install that ran to its end, from a backend that does
  // not hold it.
  const f = startBackend([], home);
  const fpage = await browser.newPage({ viewport: SIZES[0][1] });
  try {
    await fpage.goto(await withTimeout(f.ready, 30000, "ready line"));
    await toFolder(fpage);
    await fpage.getByLabel("Install Quorvane into:").fill(dest);
    await fpage.getByRole("button", { name: "Update" }).click();
    await fpage.locator("#view-finish").waitFor({ timeout: bound(60000) });
    await look(fpage, "finish", "Step 5 of 5: Finished");
    // The details open take the room there is, and scroll within it.
    await fpage.getByRole("button", { name: "Show details" }).click();
    await look(fpage, "finish-details", "Step 5 of 5: Finished");
    await fpage.getByRole("button", { name: "Finish" }).click();
    await fpage.getByRole("heading", { name: "Setup has ended" }).waitFor();
    await look(fpage, "closed", "Step 5 of 5: Finished");
    await withTimeout(f.exited, 15000, "backend end");
  } finally {
    await fpage.close();
    await stopBackend(f);
  }
});

test("the failed view, and the uninstall page's views, show whole at 200 % and narrow", async () => {
  const sizes = SIZES.filter(([n]) => n === "zoom-200" || n === "narrow");
  const home = path.join(tmp, "failed");
  fs.mkdirSync(home, { recursive: true });
  const b = startBackend(["--file-delay", "0.3"], home);
  const page = await browser.newPage({ viewport: sizes[0][1] });
  try {
    await page.goto(await withTimeout(b.ready, 30000, "ready line"));
    await toFolder(page);
    const late = path.join(home, "late", "Quorvane");
    await page.getByLabel("Install Quorvane into:").fill(late);
    await page.locator("#destination-target").filter({ hasText: late }).waitFor();
    await page.getByRole("button", { name: "Install" }).click();
    await page.locator("#view-progress").waitFor();
    fs.writeFileSync(late, "x");
    await page.locator("#view-error").waitFor({ timeout: bound(20000) });
    await lookAt(page, sizes, "failed", "Step 4 of 5: Installing");
  } finally {
    await page.close();
    await stopBackend(b);
  }

  // The uninstall page, on the install an unattended run made.
  const dest = installed(path.join(home, "u"));
  fs.writeFileSync(path.join(dest, "my notes.txt"), "mine");
  const u = startBackend(["--auto-exit", "--file-delay", "0.1"], path.join(home, "u"),
                         { script: path.join(dest, "Uninstall", "installer", "backend.py"),
                           cwd: path.join(dest, "Uninstall", "installer") });
  const upage = await browser.newPage({ viewport: sizes[0][1] });
  try {
    await upage.goto(await withTimeout(u.ready, 10000, "uninstaller ready"));
    for (const [view, step] of [["confirm", "Step 1 of 3: Uninstall"],
                                ["progress", "Step 2 of 3: Removing"],
                                ["finish", "Step 3 of 3: Finished"]]) {
      await upage.locator("#view-" + view).waitFor({ timeout: bound(30000) });
      await lookAt(upage, sizes, view, step, "zoom-200-uninstall-");
      if (view === "confirm") await upage.keyboard.press("Enter");
    }
    await upage.keyboard.press("Enter");
    assert.equal(await withTimeout(u.exited, 15000, "uninstaller end"), 0);
  } finally {
    await upage.close();
    await stopBackend(u);
  }
});
