// The host's fixture checks through the development host (the real resolver, access table,
// bridge and router), in Debian's chromium driven by playwright-core.
//
// Environment (set by CTest): QUIL_DEVHOST, QUIL_TEST_SERVER, QUIL_CHROMIUM, and
// QUIL_UI_TESTS_DIR (the folder whose package.json pins playwright-core).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, test } from "node:test";

const require = createRequire(path.join(process.env.QUIL_UI_TESTS_DIR || "../../ui/tests", "package.json"));
const { chromium } = require("playwright-core");

const children = [];
process.on("exit", () => children.forEach((c) => c.kill("SIGTERM")));

function serve(executable, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, args, { stdio: ["ignore", "pipe", "inherit"] });
    children.push(child);
    readline.createInterface({ input: child.stdout }).once("line", (line) => resolve({ child, address: line.trim() }));
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`${executable} ended (${code})`)));
  });
}

// Another origin on loopback: counts the requests that reach it.
function foreignServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.end("<!doctype html><p>foreign</p>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
    resolve({ seen, url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })));
}

let host, secret, browser, context, page, foreign;

before(async () => {
  const testServer = await serve(process.env.QUIL_TEST_SERVER, ["--port", "0"]);
  secret = randomBytes(18).toString("hex");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quil-devhost-fixture-"));
  host = await serve(process.env.QUIL_DEVHOST, [
    "--port", "0", "--secret", secret, "--server", testServer.address, "--page", "fixture",
    "--data-dir", path.join(dir, "data"), "--download-dir", path.join(dir, "downloads"),
  ]);
  foreign = await foreignServer();
  browser = await chromium.launch({
    executablePath: process.env.QUIL_CHROMIUM || "/usr/bin/chromium",
    args: ["--disable-gpu", "--disable-dev-shm-usage"],
  });
  context = await browser.newContext({ extraHTTPHeaders: { "X-Quil-Secret": secret } });
  const init = await fetch(new URL("__quil/init.js", host.address), { headers: { "X-Quil-Secret": secret } });
  assert.equal(init.status, 200);
  await context.addInitScript({ content: await init.text() });
  page = await context.newPage();
  await page.goto(host.address);
  await page.waitForFunction(() => window.fixture && window.fixture.ready === true);
});

after(async () => {
  await browser?.close();
  foreign?.close();
  children.forEach((c) => c.kill("SIGTERM"));
});

async function control(name, body) {
  const r = await fetch(new URL(`__quil/test/${name}`, host.address), {
    method: "POST", headers: { "X-Quil-Secret": secret, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, await r.text());
}

test("every request needs the run's secret", async () => {
  for (const route of ["", "app.js", "__quil/init.js", "__quil/test/facilities"]) {
    const r = await fetch(new URL(route, host.address));
    assert.equal(r.status, 403, route);
  }
  const wrong = await fetch(host.address, { headers: { "X-Quil-Secret": secret.slice(1) + "x" } });
  assert.equal(wrong.status, 403);
});

test("the page is served under its policy and its inline script is refused", async () => {
  assert.equal(await page.evaluate(() => location.href), host.address);
  assert.equal(await page.evaluate(() => fixture.inlineScriptRan()), false);
  await page.waitForFunction(() => document.getElementById("icon").naturalWidth === 24);
  const r = await fetch(host.address, { headers: { "X-Quil-Secret": secret } });
  const policy = r.headers.get("content-security-policy");
  assert.match(policy, /^default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
});

test("a fetch to another origin never arrives", async () => {
  const answer = await page.evaluate((url) => fixture.tryFetch(url + "fetched"), foreign.url);
  assert.match(answer, /^refused/);
  await page.evaluate((url) => {
    const f = document.createElement("iframe");
    f.src = url + "framed";
    document.body.append(f);
  }, foreign.url);
  await page.waitForTimeout(300);
  assert.deepEqual(foreign.seen, []);
});

test("invoke answers with the command's value, and names an unknown command", async () => {
  const state = await page.evaluate(() => fixture.call("get_state", {}));
  assert.equal(state.ok, true, JSON.stringify(state));
  assert.equal(state.value.loggedIn, false);
  assert.equal(state.value.version, "0.3.0");
  const cases = [
    [["clear_pending_send", {}], { ok: true, value: null }],
    [["set_autostart", { enabled: true }], { ok: true, value: null }],
    [["set_autostart", { enabled: "true" }], { ok: false }],
    [["Get_State", {}], { ok: false, error: "Command Get_State not found" }],
    [["get_state ", {}], { ok: false, error: "Command get_state  not found" }],
    [["plugin:app|version", {}], { ok: true, value: "0.3.0" }],
  ];
  for (const [[cmd, args], want] of cases) {
    const got = await page.evaluate(([c, a]) => fixture.call(c, a), [cmd, args]);
    if (want.ok === false && want.error === undefined) {
      assert.equal(got.ok, false, cmd);
      assert.match(got.error, /^invalid args `enabled` for command `set_autostart`/);
    } else {
      assert.deepEqual(got, want, cmd);
    }
  }
  const facilities = await (await fetch(new URL("__quil/test/facilities", host.address),
    { headers: { "X-Quil-Secret": secret } })).json();
  assert.deepEqual(facilities.autostart, { calls: [true], enabled: true });
});

test("a plug-in command outside the table gets the ACL text", async () => {
  for (const cmd of ["plugin:window|close", "plugin:app|exit", "plugin:dialog|open", "plugin:notification|notify"]) {
    const got = await page.evaluate((c) => fixture.call(c, {}), cmd);
    assert.deepEqual(got, { ok: false, error: `Command ${cmd} not allowed by ACL` });
  }
});

test("10,000 events emitted from the runtime arrive in order, none lost", async () => {
  assert.equal(await page.evaluate(() => fixture.collect("burst")), true);
  await control("emit", { event: "burst", count: 10000 });
  await page.waitForFunction(() => fixture.received("burst").length >= 10000, null, { timeout: 60000 });
  const check = await page.evaluate(() => {
    const r = fixture.received("burst");
    return { length: r.length, inOrder: r.every((v, i) => v === i) };
  });
  assert.deepEqual(check, { length: 10000, inOrder: true });
});

test("event payloads arrive as data", async () => {
  await page.evaluate(() => fixture.collect("devices"));
  const payload = [{ name: 'Mon "PC" </script><script>window.pwned = 1</script>\n\u2028' }];
  await control("emit", { event: "devices", payload });
  await page.waitForFunction(() => fixture.received("devices").length === 1);
  assert.deepEqual(await page.evaluate(() => fixture.received("devices")[0]), payload);
  assert.equal(await page.evaluate(() => typeof window.pwned), "undefined");
});

test("a page of another origin reaches no command and no plug-in", async () => {
  await page.evaluate(() => fixture.collect("leak"));
  const other = await context.newPage();
  await other.goto(foreign.url);
  // With the secret in hand and a request the browser sends without asking (no preflight),
  // the call still comes from the wrong origin.
  await other.evaluate(async ([base, s]) => {
    await fetch(`${base}__quil/invoke/${encodeURIComponent("plugin:event|emit")}?secret=${s}`, {
      method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ event: "leak", payload: 1 }),
    }).catch(() => {});
    await fetch(`${base}__quil/invoke/set_autostart?secret=${s}`, {
      method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ enabled: false }),
    }).catch(() => {});
  }, [host.address, secret]);
  // The injected interface in that page is refused too.
  const viaInterface = await other.evaluate(() =>
    window.__QUIL__.core.invoke("plugin:app|version").then(() => "answered", (e) => String(e)));
  assert.notEqual(viaInterface, "answered");
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => fixture.received("leak")), []);
  const facilities = await (await fetch(new URL("__quil/test/facilities", host.address),
    { headers: { "X-Quil-Secret": secret } })).json();
  assert.ok(!facilities.autostart.calls.includes(false), JSON.stringify(facilities.autostart));
  await other.close();
});

test("file and folder dialogs take their answers from one queue, a cancelled one included", async () => {
  await control("dialog", { folder: "/home/u/Photos" });
  await control("dialog", { cancel: true });
  await control("dialog", { files: ["/home/u/a.txt"] });
  await control("dialog", { files: ["/home/u/b.txt"] });
  const answers = [];
  for (const cmd of ["pick_folder", "pick_files", "pick_files", "pick_folder", "pick_files"]) {
    answers.push(await page.evaluate((c) => fixture.call(c, {}), cmd));
  }
  assert.deepEqual(answers, [
    { ok: true, value: "/home/u/Photos" },
    { ok: true, value: [] }, // the cancelled answer
    { ok: true, value: ["/home/u/a.txt"] },
    { ok: true, value: null }, // a file answer given to a folder dialog: cancelled, and used up
    { ok: true, value: [] }, // nothing left
  ]);
});
