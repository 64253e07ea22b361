// What the page's browser journeys share: the standalone test server, development hosts (one
// per device, each with its own data and download folders), Debian's chromium driven by
// playwright-core, the page's script dialogs, polling waits and screenshots kept as artefacts.
//
// Environment (set by CTest, see CMakeLists.txt):
//   QUIL_DEVHOST       the development host executable
//   QUIL_TEST_SERVER   the standalone test server executable
//   QUIL_UI_ARTIFACTS  folder for screenshots (created when missing)
//   QUIL_CHROMIUM      the browser (default /usr/bin/chromium)

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const ARTIFACTS = process.env.QUIL_UI_ARTIFACTS || path.join(os.tmpdir(), "quil-ui-artifacts");
const WAIT_MS = 20000;

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the journeys through ctest)`);
  return value;
}

const children = new Set();
const scratch = [];
process.on("exit", () => {
  for (const child of children) child.kill("SIGTERM");
});

// Starts an executable that prints its address as the first line of its standard output.
function startServing(executable, args, label) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, args, { stdio: ["ignore", "pipe", "pipe"] });
    children.add(child);
    const log = [];
    const lines = readline.createInterface({ input: child.stdout });
    let first = null;
    lines.on("line", (line) => {
      if (first === null) {
        first = line.trim();
        resolve({ child, address: first, log });
      } else {
        log.push(line);
      }
    });
    child.stderr.on("data", (data) => log.push(String(data)));
    child.on("error", reject);
    child.on("exit", (code, signal) => {
      children.delete(child);
      if (first === null) reject(new Error(`${label} ended before printing its address (${code ?? signal}): ${log.join("")}`));
    });
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quil-ui-${prefix}-`));
  scratch.push(dir);
  return dir;
}

// invites: the codes registration accepts (each once); none: registration is open.
export async function startTestServer({ invites = [] } = {}) {
  const args = ["--port", "0"];
  for (const code of invites) args.push("--invite", code);
  const { child, address } = await startServing(need("QUIL_TEST_SERVER"), args, "test server");
  return { url: address.replace(/\/$/, ""), stop: () => stopChild(child) };
}

// One device: a development host with the real router, commands, state and core client.
export async function startDevice(server, label) {
  const secret = randomBytes(24).toString("hex");
  const dataDir = tempDir(`${label}-data`);
  const downloadDir = tempDir(`${label}-downloads`);
  const { child, address, log } = await startServing(need("QUIL_DEVHOST"), [
    "--port", "0", "--secret", secret, "--server", server.url,
    "--data-dir", dataDir, "--download-dir", downloadDir,
  ], `development host ${label}`);
  const base = address.endsWith("/") ? address : `${address}/`;
  const headers = { "X-Quil-Secret": secret };

  async function control(route, body) {
    const answer = await fetch(new URL(`__quil/test/${route}`, base), {
      method: "POST",
      headers: { ...headers, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!answer.ok) throw new Error(`control ${route}: ${answer.status} ${await answer.text()}`);
  }

  return {
    label, base, secret, dataDir, downloadDir, log,
    emit: (event, payload) => control("emit", { event, payload }),
    answerDialog: (answer) => control("dialog", answer),
    secondStart: (args, cwd) => control("second-start", { args, cwd: cwd || os.tmpdir() }),
    failNext: (facility, error) => control("fail-next", { facility, error }),
    async facilities() {
      const answer = await fetch(new URL("__quil/test/facilities", base), { headers });
      if (!answer.ok) throw new Error(`facilities: ${answer.status}`);
      return answer.json();
    },
    async initScript() {
      const answer = await fetch(new URL("__quil/init.js", base), { headers });
      if (!answer.ok) throw new Error(`init.js: ${answer.status}`);
      return answer.text();
    },
    stop: () => stopChild(child),
  };
}

let browser = null;
export async function launchBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.QUIL_CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    });
  }
  return browser;
}

export async function closeAll(...things) {
  for (const thing of things) {
    if (thing) await thing.stop();
  }
  if (browser) {
    await browser.close();
    browser = null;
  }
}

// A page of a device, with its script dialogs recorded and answered from a queue:
// page.answers.push(true | false | "text for a prompt"); without a queued answer a dialog is
// dismissed. page.dialogs lists every {type, message, defaultValue} shown.
export async function openPage(device, { width = 880, height = 640, colorScheme = "light" } = {}) {
  const b = await launchBrowser();
  const context = await b.newContext({
    viewport: { width, height },
    colorScheme,
    extraHTTPHeaders: { "X-Quil-Secret": device.secret },
    locale: "fr-FR",
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(device.base).origin });
  await context.addInitScript({ content: await device.initScript() });
  const page = await context.newPage();
  page.dialogs = [];
  page.answers = [];
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  page.on("dialog", async (dialog) => {
    page.dialogs.push({ type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() });
    const answer = page.answers.shift();
    if (answer === undefined || answer === false) await dialog.dismiss();
    else if (typeof answer === "string") await dialog.accept(answer);
    else await dialog.accept();
  });
  await page.goto(device.base);
  page.device = device;
  return page;
}

// Polls until probe() answers a truthy value; fails with the last value seen.
export async function until(probe, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last: ${String(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function textOf(page, selector) {
  return page.locator(selector).first().textContent();
}

export async function waitText(page, selector, expected) {
  let seen;
  try {
    await until(async () => {
      seen = await page.locator(selector).first().textContent({ timeout: 1000 });
      return expected instanceof RegExp ? expected.test(seen) : seen === expected;
    }, `${selector} to read ${expected}`);
  } catch (error) {
    throw new Error(`${error.message} (it reads ${JSON.stringify(seen)})`);
  }
}

export async function waitVisible(page, selector) {
  await page.locator(selector).first().waitFor({ state: "visible", timeout: WAIT_MS });
}

export async function waitHidden(page, selector) {
  await page.locator(selector).first().waitFor({ state: "hidden", timeout: WAIT_MS });
}

export async function waitDialog(page, count) {
  await until(() => page.dialogs.length >= count, `${count} script dialog(s), saw ${JSON.stringify(page.dialogs)}`);
  return page.dialogs[count - 1];
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Opens the page of a device in every size and colour scheme and keeps a screenshot of each.
export async function screenshotsOf(device, name, prepare) {
  for (const colorScheme of ["light", "dark"]) {
    for (const [width, height] of [[880, 640], [560, 480]]) {
      const page = await openPage(device, { width, height, colorScheme });
      if (prepare) await prepare(page);
      await page.waitForTimeout(150); // let the last redraw settle before the picture
      await screenshot(page, `${name}-${width}x${height}-${colorScheme}`);
      await checkLayout(page, `${name} ${width}x${height} ${colorScheme}`);
      await page.context().close();
    }
  }
}

// No visible control may stick out of the window sideways or overlap another control.
export async function checkLayout(page, where) {
  const faults = await page.evaluate(() => {
    const found = [];
    const controls = [...document.querySelectorAll("button, input, select, textarea, .device, .transfer")]
      .filter((e) => e.offsetParent !== null && !e.closest("[hidden]"))
      .map((e) => ({ e, r: e.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0);
    for (const { e, r } of controls) {
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) found.push(`sticks out: ${e.outerHTML.slice(0, 80)}`);
    }
    const leaf = controls.filter(({ e }) => !e.matches(".device, .transfer"));
    for (let i = 0; i < leaf.length; i++) {
      for (let j = i + 1; j < leaf.length; j++) {
        const a = leaf[i].r, b = leaf[j].r;
        if (leaf[i].e.contains(leaf[j].e) || leaf[j].e.contains(leaf[i].e)) continue;
        const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
          Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
        // Controls inside a scrolled list may pass under its edge; only same-layer overlaps count.
        if (overlap) found.push(`overlap: ${leaf[i].e.outerHTML.slice(0, 60)} / ${leaf[j].e.outerHTML.slice(0, 60)}`);
      }
    }
    return found;
  });
  if (faults.length) throw new Error(`layout faults in ${where}:\n${faults.join("\n")}`);
}

// Signs a page in through the form, registering first when an invite code is given.
export async function signIn(page, server, { email, password = "motdepasse1", invite, name, deviceName }) {
  await waitVisible(page, "#auth");
  if (invite !== undefined) {
    await page.click('.tab[data-mode="register"]');
    await page.fill('input[name="inviteCode"]', invite);
    if (name) await page.fill('input[name="displayName"]', name);
  }
  await page.fill('input[name="server"]', server.url);
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  if (deviceName) await page.fill('input[name="deviceName"]', deviceName);
  await page.click("#auth-submit");
  await until(async () => {
    const refusal = await page.textContent("#auth-error");
    if (refusal) throw new Error(`sign-in of ${email} refused: ${refusal}`);
    return page.locator("#app").isVisible();
  }, `the main screen after signing in ${email}`).catch((error) => {
    throw new Error(String(error.message || error));
  });
}

export async function openMenu(page, entry) {
  await page.click("#menu-button");
  await page.locator("#menu button", { hasText: entry }).click();
  await waitVisible(page, "#sheet");
}

export function deviceRowOf(page, name) {
  return page.locator("#devices .device").filter({ has: page.locator(".name", { hasText: name }) });
}

export async function deviceNames(page) {
  return page.locator("#devices .device .name").allTextContents();
}

export function transferRowOf(page, name) {
  return page.locator("#history .transfer").filter({ has: page.locator(".title", { hasText: name }) });
}
