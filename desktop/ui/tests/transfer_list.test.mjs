// Journeys of the transfer list as the history events drive it: a long text shown short and
// copied whole, an event that touches only its own row (the list rebuilt only when the whole
// history is read again), a speed that goes when progress stops, status chips that stay
// visible on a hovered row, "Copié" that turns back into "Copier", and mode chips whose
// text is the name of a property of every plain object.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeAll, openPage, signIn, startDevice, startTestServer, transferRowOf, until, waitText } from "./lib.mjs";

const INVITE = "QB7K-2MXD-9TFA";
let server, desk, d;
before(async () => {
  server = await startTestServer({ invites: [INVITE] });
  desk = await startDevice(server, "desk");
  d = await openPage(desk);
  await signIn(d, server, { email: "elsa@example.org", invite: INVITE, name: "Elsa", deviceName: "Bureau" });
});
after(() => closeAll(desk, server));

function entry(fields) {
  return {
    id: "e-1", direction: "in", name: "film.mkv", deviceName: "Portable", size: 4 * 1024 * 1024, bytes: 0,
    status: "active", mode: "direct", path: null, error: null, transferId: "t-1", text: null, ...fields,
  };
}

// A text of `length` characters that is not one letter repeated, ending with a mark.
function longText(length) {
  const line = "Compte rendu de la réunion du lundi, point par point, avec les décisions prises.\n";
  return (line.repeat(Math.ceil(length / line.length)).slice(0, length - 4)) + "#FIN";
}

const ids = (page) => page.locator("#history .transfer").evaluateAll((rows) => rows.map((r) => r.dataset.id));

test("a long text shows a short preview and is copied whole", async () => {
  const text = longText(1024 * 1024);
  await desk.emit("history", entry({ id: "long", name: "texte.txt", size: text.length, bytes: text.length, status: "done", text }));
  const row = d.locator('#history .transfer[data-id="long"]');
  await until(async () => (await row.count()) === 1, "the long text's row");
  const preview = await row.locator(".text-preview").textContent();
  assert.ok(preview.length <= 2001, `the preview holds ${preview.length} characters`);
  assert.ok(preview.length >= 1000, `the preview holds ${preview.length} characters`);
  assert.ok(preview.endsWith("…"), "an ellipsis tells the text goes on");
  assert.equal(preview.slice(0, -1), text.slice(0, preview.length - 1));
  await row.locator(".side button", { hasText: "Copier" }).click();
  await waitText(d, '#history .transfer[data-id="long"] .side button >> nth=0', "Copié");
  const copied = await d.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied.length, text.length);
  assert.ok(copied === text, "the whole text is copied");

  // A short text is shown whole, without an ellipsis.
  await desk.emit("history", entry({ id: "short", name: "mot.txt", size: 12, bytes: 12, status: "done", text: "Bonjour Elsa" }));
  await waitText(d, '#history .transfer[data-id="short"] .text-preview', "Bonjour Elsa");
});

test("a history event redraws only its own row; reading the whole history again rebuilds the list", async () => {
  for (const id of ["a", "b", "c"]) await desk.emit("history", entry({ id, name: `${id}.bin`, transferId: `t-${id}` }));
  await until(async () => (await ids(d)).slice(0, 3).join() === "c,b,a", "c, b and a listed newest first");
  const before = (await ids(d)).length;
  // Each row element gets a mark that a redrawn element would not carry.
  await d.locator("#history .transfer").evaluateAll((rows) => rows.forEach((r) => { r.quilMark = r.dataset.id; }));
  const marked = () => d.locator("#history .transfer").evaluateAll((rows) => rows.map((r) => r.quilMark || "-"));

  // An update replaces its entry in place: the others' elements stay as they were.
  await desk.emit("history", entry({ id: "b", name: "b.bin", transferId: "t-b", bytes: 2 * 1024 * 1024 }));
  await waitText(d, '#history .transfer[data-id="b"] .sub .chip >> nth=1', "50 %");
  assert.deepEqual((await ids(d)).slice(0, 3), ["c", "b", "a"], "the updated entry keeps its place");
  const afterUpdate = await marked();
  assert.equal(afterUpdate.length, before);
  assert.deepEqual([afterUpdate[0], afterUpdate[2]], ["c", "a"], "the other rows were not redrawn");
  assert.ok(afterUpdate.slice(3).every((m) => m !== "-"), `older rows not redrawn: ${afterUpdate}`);

  // A new entry goes first, and nothing else is redrawn.
  await desk.emit("history", entry({ id: "n", name: "nouveau.bin", transferId: "t-n", status: "pending" }));
  await until(async () => (await ids(d))[0] === "n", "the new entry first");
  const afterInsert = await marked();
  assert.equal(afterInsert.length, before + 1);
  assert.deepEqual([afterInsert[0], afterInsert[1], afterInsert[3]], ["-", "c", "a"]);
  assert.equal(await d.locator("#history-empty").isHidden(), true);

  // The whole history read again (a "session" event re-reads the state): the list is rebuilt
  // from it, and the events' entries, which this device never stored, are gone.
  const stored = (await d.evaluate(() => window.__QUIL__.core.invoke("get_state"))).history.map((e) => e.id);
  await desk.emit("session", null);
  await until(async () => (await ids(d)).join() === stored.join(), "the list as the state holds it");
  assert.equal(await d.locator("#history-empty").isHidden(), stored.length > 0);
});

test("the speed and time left go once progress has stopped for 2 s", async () => {
  const row = d.locator('#history .transfer[data-id="slow"]');
  const at = (bytes) => desk.emit("history", entry({ id: "slow", name: "lent.iso", transferId: "t-slow", bytes }));
  await at(1024 * 1024);
  await until(async () => (await row.count()) === 1, "the transfer's row");
  await d.waitForTimeout(300);
  await at(2 * 1024 * 1024);
  await until(async () => (await row.locator(".rate").count()) === 1, "a speed after a second sample");
  assert.match(await row.locator(".rate").textContent(), /\/s · \d+:\d\d restant$/);
  // Progress stops: the native side goes on reporting the same count.
  const stopped = Date.now();
  for (let i = 0; i < 3; i++) {
    await d.waitForTimeout(300);
    await at(2 * 1024 * 1024);
  }
  const shown = await row.locator(".rate").count();
  // (On a machine so loaded that the reports took most of the 2 s, this look proves nothing.)
  if (Date.now() - stopped < 1700) assert.equal(shown, 1, "still shown within 2 s of the last progress");
  await until(async () => (await row.locator(".rate").count()) === 0, "no speed 2 s after the last progress", 4000);
  assert.ok(Date.now() - stopped >= 1900, "not before 2 s");
  assert.equal(await row.locator(".sub .chip").nth(1).textContent(), "50 %", "the rest of the row stays");
  // Progress again: a speed comes back from new samples.
  await at(3 * 1024 * 1024);
  await d.waitForTimeout(300);
  await at(3.5 * 1024 * 1024);
  await until(async () => (await row.locator(".rate").count()) === 1, "a speed again once progress resumes");
});

test("status chips stay visible on a hovered row", async () => {
  const statuses = [["awaiting", "wait"], ["pending", ""], ["active", ""], ["done", "ok"], ["failed", "fail"], ["declined", ""]];
  for (const [status] of statuses) {
    await desk.emit("history", entry({ id: `s-${status}`, name: `${status}.dat`, status, error: status === "failed" ? "coupé" : null }));
  }
  for (const [status] of statuses) {
    const row = transferRowOf(d, `${status}.dat`);
    await until(async () => (await row.count()) === 1, `the ${status} row`);
    await row.hover();
    await d.waitForTimeout(50);
    const colours = await row.evaluate((r) => ({
      row: getComputedStyle(r).backgroundColor,
      chips: [...r.querySelectorAll(".chip")].map((c) => getComputedStyle(c).backgroundColor),
    }));
    assert.ok(colours.chips.length >= 1);
    for (const chip of colours.chips) assert.notEqual(chip, colours.row, `a ${status} chip on its hovered row`);
  }
  await d.mouse.move(1, 1);
});

test("\"Copié\" turns back into \"Copier\"", async () => {
  await desk.emit("history", entry({ id: "copy", name: "lien.txt", size: 20, bytes: 20, status: "done", text: "https://example.org/" }));
  const copy = d.locator('#history .transfer[data-id="copy"] .side button', { hasText: /^Copi/ });
  await until(async () => (await copy.count()) === 1, "the text's row");
  await copy.click();
  await waitText(d, '#history .transfer[data-id="copy"] .side button >> nth=0', "Copié");
  await waitText(d, '#history .transfer[data-id="copy"] .side button >> nth=0', "Copier");
  assert.equal(await d.evaluate(() => navigator.clipboard.readText()), "https://example.org/");
});

test("a mode chip names an unknown mode as it is, even one named like a property of plain objects", async () => {
  const modes = [["direct", "LAN"], ["relay", "Relais"], ["constructor", "constructor"], ["toString", "toString"],
    ["__proto__", "__proto__"], ["hasOwnProperty", "hasOwnProperty"]];
  for (const [mode] of modes) await desk.emit("history", entry({ id: `m-${mode}`, name: `${mode}.mode`, mode, status: "pending" }));
  for (const [mode, label] of modes) {
    const chip = d.locator(`#history .transfer[data-id="m-${mode}"] .sub .chip`).first();
    await until(async () => (await chip.count()) === 1, `the ${mode} row`);
    assert.equal(await chip.textContent(), label, mode);
  }
});
