// Walks the installer page in the browser the launcher opened, as a user
// would, and keeps a picture of the app window, at its own size, of each
// view it passes:
//
//   node drive.mjs --cdp PORT --display :N --shots DIR --report FILE
//                  --mode install --destination PATH
//   node drive.mjs ... --mode close        (closes the window on Welcome)
//   node drive.mjs ... --mode uninstall    (the uninstall page: Uninstall, Finish)
//
// Controls are found by role and name, so the page's look may change. The
// report (JSON) lists the steps taken with their screenshots, and what the
// page showed; on a failure it holds the error, and the exit code is 1.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { bound } from "../../wait_bounds.mjs";

const STEP_TIMEOUT = bound(30000);
const INSTALL_TIMEOUT = bound(120000);
const PAGE_ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\//;

function options(argv) {
  const found = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || argv[i + 1] === undefined) {
      throw new Error(`bad argument ${argv[i]}`);
    }
    found[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of ["cdp", "display", "shots", "report", "mode"]) {
    if (!found[name]) throw new Error(`--${name} is missing`);
  }
  if (found.mode === "install" && !found.destination) {
    throw new Error("--destination is missing");
  }
  return found;
}

async function installerPage(browser) {
  const deadline = Date.now() + STEP_TIMEOUT;
  while (Date.now() < deadline) {
    for (const context of browser.contexts()) {
      const page = context.pages().find((p) => PAGE_ADDRESS.test(p.url()));
      if (page) return page;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the browser shows no installer page");
}

// The X window showing the page: the visible one titled as the page is.
function windowOf(display, title) {
  const run = (args) => execFileSync("xdotool", args, {
    env: { ...process.env, DISPLAY: display }, timeout: STEP_TIMEOUT }).toString();
  let ids = [];
  try {
    ids = run(["search", "--onlyvisible", "--name", `^${title}$`]).trim().split("\n");
  } catch { /* none yet: xdotool exits 1 */ }
  const windows = ids.filter(Boolean).map((id) => {
    const g = /Position: (\d+),(\d+).*\n.*Geometry: (\d+)x(\d+)/.exec(run(["getwindowgeometry", id]));
    return g && { id, x: +g[1], y: +g[2], width: +g[3], height: +g[4] };
  }).filter(Boolean);
  return windows.sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
}

function walker(page, opts, report) {
  fs.mkdirSync(opts.shots, { recursive: true });
  return async function step(name) {
    // Two frames, so what the last action changed is on the screen.
    await page.evaluate(() => new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const file = path.join(opts.shots, `${report.steps.length + 1}-${name}.png`);
    const win = windowOf(opts.display, await page.title());
    // The window alone, as on a desktop; the whole display if it is not found.
    const what = win ? ["-window", "root", "-crop", `${win.width}x${win.height}+${win.x}+${win.y}`,
                        "+repage"] : ["-window", "root"];
    execFileSync("import", ["-display", opts.display, ...what, file],
                 { stdio: "ignore", timeout: STEP_TIMEOUT });
    report.steps.push({ name, screenshot: file, at: Date.now(), window: win });
  };
}

async function install(page, step, opts, report) {
  await page.getByRole("heading", { name: "Welcome" }).waitFor({ timeout: STEP_TIMEOUT });
  await step("welcome");
  await page.getByRole("button", { name: "Next" }).click();

  await page.getByRole("heading", { name: "Licence" }).waitFor({ timeout: STEP_TIMEOUT });
  await page.getByRole("checkbox", { name: /accept/i }).check();
  await step("licence");
  await page.getByRole("button", { name: "Next" }).click();

  const field = page.getByRole("textbox", { name: /install|destination|folder/i });
  await field.waitFor({ timeout: STEP_TIMEOUT });
  report.defaultDestination = await field.inputValue();
  await field.fill(opts.destination);
  // The folder step has looked at the folder: where the files go, the space.
  await page.locator("#destination-target").filter({ hasText: opts.destination })
    .waitFor({ timeout: STEP_TIMEOUT });
  await page.locator("#space-free").filter({ hasText: /\d/ }).waitFor({ timeout: STEP_TIMEOUT });
  report.folderStep = (await page.locator("#view-destination").innerText()).trim();
  await step("destination");
  await page.getByRole("button", { name: "Install", exact: true }).click();

  // The copy is slowed (the backend's --file-delay) so that this is seen.
  await page.getByRole("heading", { name: "Installing" }).waitFor({ timeout: STEP_TIMEOUT });
  await page.getByRole("status").filter({ hasText: /^[1-9]\d* %$/ }).waitFor({ timeout: INSTALL_TIMEOUT });
  report.progressText = await page.getByRole("status").filter({ hasText: /%/ }).textContent();
  await step("progress");

  const finish = page.getByRole("button", { name: "Finish" });
  await finish.waitFor({ timeout: INSTALL_TIMEOUT });
  report.finishMessage = (await page.locator("main").innerText()).trim();
  report.launchChecked = await page.getByRole("checkbox", { name: /^Launch/ }).isChecked();
  await step("finish");
  const closed = new Promise((resolve) => page.once("close", resolve));
  await finish.click();
  await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, STEP_TIMEOUT))]);
  report.pageClosed = page.isClosed();
}

async function uninstall(page, step, report) {
  await page.getByRole("heading", { name: /^Uninstall .*\?$/ }).waitFor({ timeout: STEP_TIMEOUT });
  report.confirmText = (await page.locator("#view-confirm").innerText()).trim();
  await step("uninstall");
  await page.getByRole("button", { name: "Uninstall", exact: true }).click();
  // Slowed (the backend's --file-delay) so that this is seen.
  await page.getByRole("heading", { name: "Removing" }).waitFor({ timeout: STEP_TIMEOUT });
  await page.getByRole("status").filter({ hasText: /^[1-9]\d* %$/ }).waitFor({ timeout: INSTALL_TIMEOUT });
  await step("progress");
  const finish = page.getByRole("button", { name: "Finish" });
  await finish.waitFor({ timeout: INSTALL_TIMEOUT });
  report.finishMessage = (await page.locator("main").innerText()).trim();
  report.kept = await page.locator("#finish-kept li").allInnerTexts();
  await step("finish");
  const closed = new Promise((resolve) => page.once("close", resolve));
  await finish.click();
  await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, STEP_TIMEOUT))]);
  report.pageClosed = page.isClosed();
}

async function closeOnWelcome(page, step, report) {
  await page.getByRole("heading", { name: "Welcome" }).waitFor({ timeout: STEP_TIMEOUT });
  await step("welcome");
  await page.close();
  report.pageClosed = page.isClosed();
}

async function main() {
  const opts = options(process.argv.slice(2));
  const report = { mode: opts.mode, steps: [] };
  let status = 0;
  try {
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${opts.cdp}`,
                                                  { timeout: STEP_TIMEOUT });
    const page = await installerPage(browser);
    report.address = page.url();
    const step = walker(page, opts, report);
    if (opts.mode === "install") {
      await install(page, step, opts, report);
    } else if (opts.mode === "uninstall") {
      await uninstall(page, step, report);
    } else if (opts.mode === "close") {
      await closeOnWelcome(page, step, report);
    } else {
      throw new Error(`unknown mode ${opts.mode}`);
    }
  } catch (error) {
    report.error = String(error && error.stack || error);
    status = 1;
  }
  fs.writeFileSync(opts.report, JSON.stringify(report, null, 2) + "\n");
  // Leaves the browser running: it belongs to the launcher's run.
  process.exit(status);
}

main();
