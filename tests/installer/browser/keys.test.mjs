// The wizard's keys and buttons as Windows setups have them: Esc is Cancel,
// Enter the default button, Back, Next and Cancel at the right in that order,
// "Exit Setup?" before leaving, the browser's own question on closing the
// window; and Welcome naming the install already there, with the button that
// starts the install saying Update, Repair or Install the older version.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { bound } from "../../wait_bounds.mjs";
import { backend, env, findChromium, focused, setVersion, startBackend, stopBackend,
         withTimeout, artefacts } from "./support.mjs";

let browser;
let tmp;
const running = [];

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qrv-keys-"));
  fs.mkdirSync(artefacts, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(),
                                    args: ["--disable-background-networking", "--no-first-run"] });
});

after(async () => {
  await browser?.close();
  await Promise.all(running.map(stopBackend));
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function open(home, args = []) {
  fs.mkdirSync(home, { recursive: true });
  const b = startBackend(args, home);
  running.push(b);
  const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
  await page.goto(await withTimeout(b.ready, 30000, "ready line"));
  await page.locator("#view-welcome").waitFor();
  return { b, page };
}

const shownView = (page) => page.evaluate(
  () => document.querySelector(".view:not([hidden])")?.id);

async function onView(page, id) {
  await page.locator("#" + id).waitFor();
  assert.equal(await shownView(page), id);
}

// The view's buttons, left to right, and whether they sit together at its right.
async function buttons(page) {
  return page.evaluate(() => {
    const view = document.querySelector(".view:not([hidden])");
    const row = view.querySelector(".buttons");
    const shown = [...row.children].filter((b) => b.offsetParent);
    const boxes = shown.map((b) => b.getBoundingClientRect());
    const rowBox = row.getBoundingClientRect();
    const together = boxes.every((r, i) => i === 0 || r.left - boxes[i - 1].right <= 16);
    const right = Math.abs(boxes.at(-1).right - rowBox.right) < 1 && boxes[0].left > rowBox.left +
        rowBox.width / 2;
    return { names: shown.map((b) => b.textContent), atRight: together && right };
  });
}

async function hasButtons(page, names) {
  assert.deepEqual(await buttons(page), { names, atRight: true });
}

// Waits for the question, checks its answers and the focus on No.
async function asked(page, words) {
  const dialog = page.getByRole("dialog", { name: "Exit Setup?" });
  await dialog.waitFor();
  assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["Yes", "No"]);
  assert.equal(await focused(page), "confirm-no");
  if (words) assert.match(await dialog.locator("#confirm-text").textContent(), words);
  return dialog;
}

test("keys and buttons on every view: Enter, Esc, Exit Setup?, their places", async () => {
  const home = path.join(tmp, "fresh");
  // The install is held after its first file until the Cancel ends the wait.
  let { b, page } = await open(home, ["--file-delay", "3600"]);
  let field = page.getByLabel("Install Quorvane into:");

  // Welcome: Enter with the focus on the heading is Next.
  assert.equal(await focused(page), "welcome-title");
  await hasButtons(page, ["Next", "Cancel"]);
  await page.keyboard.press("Enter");
  await onView(page, "view-licence");
  await hasButtons(page, ["Back", "Next", "Cancel"]);
  // Enter does nothing while Next is disabled, nor in the licence box.
  await page.keyboard.press("Enter");
  assert.equal(await shownView(page), "view-licence");
  await page.getByLabel("I accept the licence").check();
  await page.locator("#licence-text").focus();
  await page.keyboard.press("Enter");
  assert.equal(await shownView(page), "view-licence");
  // On another button Enter is that button's; on the check box the default's.
  await page.getByRole("button", { name: "Back" }).focus();
  await page.keyboard.press("Enter");
  await onView(page, "view-welcome");
  await page.keyboard.press("Enter");
  await page.getByLabel("I accept the licence").focus();
  await page.keyboard.press("Enter");
  await onView(page, "view-destination");
  await hasButtons(page, ["Back", "Install", "Cancel"]);

  // Esc is Cancel, which asks; No (focused, so Enter) stays, and so does Esc.
  await page.keyboard.press("Escape");
  await asked(page, /If you leave now, Quorvane will not be installed/);
  await page.keyboard.press("Enter");
  await onView(page, "view-destination");
  await page.getByRole("button", { name: "Cancel" }).click();
  await asked(page);
  await page.keyboard.press("Escape");
  await onView(page, "view-destination");

  // Enter in the folder field installs; Esc during the install asks too, and
  // Yes cancels it.
  const dest = path.join(home, "apps", "Quorvane");
  await field.fill(dest);
  await page.locator("#destination-target").filter({ hasText: dest }).waitFor();
  await field.press("Enter");
  await onView(page, "view-progress");
  await hasButtons(page, ["Cancel"]);
  await page.keyboard.press("Escape");
  const ask = await asked(page, /remove the files it has copied so far/);
  await ask.getByRole("button", { name: "No" }).click();
  assert.equal(await shownView(page), "view-progress");
  await page.keyboard.press("Escape");
  await (await asked(page)).getByRole("button", { name: "Yes" }).click();
  await onView(page, "view-cancelled");
  await hasButtons(page, ["Back", "Close"]);
  assert.equal(fs.existsSync(dest), false);
  // Enter there is Back.
  await page.keyboard.press("Enter");
  await onView(page, "view-destination");
  await page.close();
  await stopBackend(b);

  // Installs that run to an end, failed and finished.
  ({ b, page } = await open(home, ["--file-delay", "0.4"]));
  field = page.getByLabel("Install Quorvane into:");
  await page.keyboard.press("Enter");
  await page.getByLabel("I accept the licence").check();
  await page.keyboard.press("Enter");
  await onView(page, "view-destination");

  // The failed view: Back, then Close; Enter is Back.
  const late = path.join(home, "late", "Quorvane");
  await field.fill(late);
  await page.locator("#destination-target").filter({ hasText: late }).waitFor();
  await page.keyboard.press("Enter");
  await onView(page, "view-progress");
  fs.writeFileSync(late, "x");
  await onView(page, "view-error");
  await hasButtons(page, ["Back", "Close"]);
  await page.keyboard.press("Enter");
  await onView(page, "view-destination");

  // Installed: Finished has Finish alone, Esc does nothing and Enter finishes.
  await field.fill(dest);
  await page.locator("#destination-target").filter({ hasText: dest }).waitFor();
  await page.getByRole("button", { name: "Install" }).click();
  await onView(page, "view-finish");
  await hasButtons(page, ["Finish"]);
  await page.keyboard.press("Escape");
  assert.equal(await shownView(page), "view-finish");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Setup has ended" }).waitFor();
  assert.equal(await withTimeout(b.exited, 15000, "backend end after Finish"), 0);
  assert.match(b.output(), /Closing: the Finish button was pressed/);
  await page.close();
});

test("the failed and cancelled views' Close, and Cancel on Welcome: what they say is left", async () => {
  // Each case its own home and backend: they run side by side.
  await Promise.all([["cancel", /Quorvane was not installed/],
                     ["close", /Quorvane was not installed/]].map(async ([how, words]) => {
    const home = path.join(tmp, "leave-" + how);
    const { b, page } = await open(home, ["--file-delay", "0.4"]);
    if (how === "cancel") {
      await page.keyboard.press("Escape");
      await (await asked(page, /Quorvane will not be installed/)).getByRole("button", { name: "Yes" }).click();
    } else {
      await page.keyboard.press("Enter");
      await page.getByLabel("I accept the licence").check();
      await page.keyboard.press("Enter");
      const late = path.join(home, "late", "Quorvane");
      await page.getByLabel("Install Quorvane into:").fill(late);
      await page.locator("#destination-target").filter({ hasText: late }).waitFor();
      await page.keyboard.press("Enter");
      await onView(page, "view-progress");
      fs.writeFileSync(late, "x");
      await onView(page, "view-error");
      // Esc there is Close: an outcome, nothing left to undo, so no question.
      await page.keyboard.press("Escape");
    }
    await page.getByRole("heading", { name: "Setup has ended" }).waitFor();
    assert.match(await page.locator("#closed-message").textContent(), words);
    assert.equal(await withTimeout(b.exited, 15000, "backend end"), 0);
    // The log names the button that ended the run.
    assert.match(b.output(), how === "cancel" ? /Closing: the Cancel button was pressed/
                                              : /Closing: the Close button was pressed/);
    assert.doesNotMatch(b.output(), /Finish button/);
    await page.close();
  }));
});

// Leaving the page asks as closing its window does (Chromium runs the same
// handler for both, and headless it shows the question only for a navigation).
async function leaveAsked(page, questions) {
  const before = questions.length;
  await page.evaluate(() => setTimeout(() => { location.href = "about:blank"; }, 10));
  await withTimeout((async () => {
    while (questions.length === before && !page.url().startsWith("about:")) {
      await page.waitForTimeout(50);
    }
  })(), 10000, "the question or the page's end");
  return questions.length > before;
}

test("closing the window asks through the browser before Finished, not after", async () => {
  const home = path.join(tmp, "window");
  const { b, page } = await open(home);
  const questions = [];
  page.on("dialog", (d) => { questions.push(d.type()); d.dismiss(); });
  // Browsers ask only on a page the user has done something on.
  await page.getByRole("button", { name: "Next" }).click();
  await onView(page, "view-licence");
  await page.getByLabel("I accept the licence").check();
  assert.equal(await leaveAsked(page, questions), true);
  assert.deepEqual(questions, ["beforeunload"]);
  // Staying keeps the page as it was.
  assert.equal(await shownView(page), "view-licence");
  assert.equal(await page.getByLabel("I accept the licence").isChecked(), true);

  await page.getByRole("button", { name: "Next" }).click();
  const dest = path.join(home, "apps", "Quorvane");
  await page.getByLabel("Install Quorvane into:").fill(dest);
  await page.locator("#destination-target").filter({ hasText: dest }).waitFor();
  await page.getByRole("button", { name: "Install" }).click();
  await onView(page, "view-finish");
  assert.equal(await leaveAsked(page, questions), false);
  assert.deepEqual(questions, ["beforeunload"]);
  await page.close();
  await stopBackend(b);
});

// An install made as an unattended run makes it, then given `version`.
// Not synchronous: the cases beside it go on meanwhile.
async function installed(home, version) {
  const dest = path.join(home, "apps", "Quorvane");
  fs.mkdirSync(home, { recursive: true });
  await promisify(execFile)("python3", [backend, "--unattended", "--destination", dest], { env: env(home) });
  setVersion(dest, version);
  return dest;
}

test("an earlier install: Welcome names it, and the button reads Update, Repair or Install the older version", async () => {
  const cases = [
    // version there, Welcome's words, the button, the progress heading
    ["0.9.0", /^Quorvane 0\.9\.0 is installed in (.*)\. Setup will update it to 1\.0\.0/, "Update", "Updating"],
    ["1.0.0", /^Quorvane 1\.0\.0 is installed in (.*)\. Setup can repair it/, "Repair", "Repairing"],
    ["2.0.0", /^A newer version, Quorvane 2\.0\.0, is installed in (.*)\. Setup can put the older version 1\.0\.0 in its place/,
     "Install the older version", "Installing"],
  ];
  // Each case its own home and backend: they run side by side.
  await Promise.all(cases.map(async ([version, words, button, doing]) => {
    const home = path.join(tmp, "earlier-" + version);
    const dest = await installed(home, version);
    const { b, page } = await open(home, ["--file-delay", "0.2"]);
    const earlier = page.locator("#welcome-earlier");
    await earlier.waitFor();
    await page.waitForFunction(() => /Setup (will|can)/.test(
      document.getElementById("welcome-earlier").textContent));
    const said = (await earlier.textContent()).replace(/\s+/g, " ");
    assert.match(said, words);
    assert.equal(words.exec(said)[1], dest);
    assert.match(await page.locator("#view-welcome").textContent(), /without changing anything/);
    if (version === "0.9.0") {
      // Leaving says what stays, before and after.
      await page.keyboard.press("Escape");
      const ask = await asked(page, new RegExp("Quorvane 0\\.9\\.0 stays installed in " + dest));
      await ask.getByRole("button", { name: "No" }).click();
      await page.screenshot({ path: path.join(artefacts, "welcome-update.png") });
    }
    await page.keyboard.press("Enter");
    await page.getByLabel("I accept the licence").check();
    await page.keyboard.press("Enter");
    await onView(page, "view-destination");
    // The folder in the field is the earlier install's, and the button says what happens.
    assert.equal(await page.getByLabel("Install Quorvane into:").inputValue(), dest);
    const start = page.locator("#install");
    await page.locator("#install").filter({ hasText: new RegExp("^" + button + "$") }).waitFor();
    // Another folder is a fresh install again.
    await page.getByLabel("Install Quorvane into:").fill(path.join(home, "elsewhere"));
    await start.filter({ hasText: /^Install$/ }).waitFor();
    await page.getByLabel("Install Quorvane into:").fill(dest);
    await start.filter({ hasText: new RegExp("^" + button + "$") }).waitFor();
    await start.click();
    if (version === "2.0.0") {
      // The older version only after a question.
      const replace = page.getByRole("dialog", { name: "Replace a newer version?" });
      await replace.waitFor();
      await replace.getByRole("button", { name: "Replace it" }).click();
    }
    await page.getByRole("heading", { name: doing }).waitFor();
    await onView(page, "view-finish");
    await page.close();
    await stopBackend(b);
  }));
  // Cancel with an earlier install there: the closing view says it is still there.
  const home = path.join(tmp, "earlier-0.9.0");
  const dest = path.join(home, "apps", "Quorvane");
  setVersion(dest, "0.9.0");
  const { b, page } = await open(home);
  await page.locator("#welcome-earlier").filter({ hasText: /Setup will update/ }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await (await asked(page)).getByRole("button", { name: "Yes" }).click();
  await page.getByRole("heading", { name: "Setup has ended" }).waitFor();
  const closed = (await page.locator("#closed-message").textContent()).replace(/\s+/g, " ");
  assert.equal(closed, `Setup changed nothing: Quorvane 0.9.0 is still installed in ${dest}. ` +
                       "You can close this window now.");
  assert.doesNotMatch(closed, /not installed/);
  assert.equal(await withTimeout(b.exited, 15000, "backend end"), 0);
  await page.close();
});

test("Browse opens at the folder in the field, or the nearest on the way there that exists", async () => {
  const home = path.join(tmp, "browse");
  const pick = path.join(home, "pick");
  for (const name of ["alpha", "beta"]) fs.mkdirSync(path.join(pick, name), { recursive: true });
  fs.writeFileSync(path.join(pick, "file.txt"), "x");
  const { b, page } = await open(home);
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByLabel("I accept the licence").check();
  await page.getByRole("button", { name: "Next" }).click();
  const field = page.getByLabel("Install Quorvane into:");
  const dialog = page.getByRole("dialog", { name: "Choose a folder" });
  const cases = [
    // typed, where the picker opens
    [path.join(pick, "alpha"), path.join(pick, "alpha")],
    [path.join(pick, "not", "yet"), pick],
    ["~/pick/not/yet", pick],
    [`  ${pick}/alpha/../beta/new  `, path.join(pick, "beta")],
    [path.join(pick, "file.txt", "Quorvane"), pick],
    ["relative/folder", "This computer"],
  ];
  for (const [typed, opens] of cases) {
    await field.fill(typed);
    await page.getByRole("button", { name: "Browse…" }).click();
    await dialog.waitFor();
    await page.waitForFunction((want) => document.getElementById("picker-path").textContent === want,
                               opens, { timeout: bound(10000) }).catch(() => {});
    assert.equal(await dialog.locator("#picker-path").textContent(), opens, typed);
    assert.equal(await dialog.locator("#picker-error").isVisible(), false, typed);
    await page.keyboard.press("Escape");
    assert.equal(await field.inputValue(), typed);
  }
  await page.close();
  await stopBackend(b);
});
