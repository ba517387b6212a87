// Walks the installer page in the browser the launcher opened, as a user
// would, and keeps a picture of the whole display before each step:
//
//   node drive.mjs --cdp PORT --display :N --shots DIR --report FILE
//                  --mode install --destination PATH
//   node drive.mjs ... --mode close        (closes the window on Welcome)
//
// Controls are found by role and name, so the page's look may change. The
// report (JSON) lists the steps taken with their screenshots, and what the
// page showed; on a failure it holds the error, and the exit code is 1.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const STEP_TIMEOUT = 30000;
const INSTALL_TIMEOUT = 120000;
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

function walker(page, opts, report) {
  fs.mkdirSync(opts.shots, { recursive: true });
  return async function step(name) {
    // Two frames, so what the last action changed is on the screen.
    await page.evaluate(() => new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const file = path.join(opts.shots, `${report.steps.length + 1}-${name}.png`);
    execFileSync("import", ["-display", opts.display, "-window", "root", file],
                 { stdio: "ignore", timeout: STEP_TIMEOUT });
    report.steps.push({ name, screenshot: file, at: Date.now() });
  };
}

async function install(page, step, opts, report) {
  await page.getByRole("heading", { name: "Welcome" }).waitFor({ timeout: STEP_TIMEOUT });
  await step("welcome");
  await page.getByRole("button", { name: "Next" }).click();

  const field = page.getByRole("textbox", { name: /install|destination|folder/i });
  await field.waitFor({ timeout: STEP_TIMEOUT });
  report.defaultDestination = await field.inputValue();
  await step("destination");
  await field.fill(opts.destination);

  await step("install");
  await page.getByRole("button", { name: "Install", exact: true }).click();

  const finish = page.getByRole("button", { name: "Finish" });
  await finish.waitFor({ timeout: INSTALL_TIMEOUT });
  report.finishMessage = (await page.locator("main").innerText()).trim();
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
