// Journeys of sending: files to the only other device (at once) and to a choice of two (the
// picker), a folder, an empty folder, 25 paths handed over by a second start, a dropped
// selection, and texts (refused empty and too long, then a link that the receiver opens and
// copies). Received files land with the same bytes and show "Afficher".

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import {
  closeAll, deviceNames, openPage, signIn, startDevice, startTestServer, tempDir, transferRowOf, until,
  waitDialog, waitHidden, waitText, waitVisible,
} from "./lib.mjs";

const INVITE = "QB7K-2MXD-9TFA";
let server, desk, laptop, phone;
after(() => closeAll(desk, laptop, phone, server));

function makeFile(dir, name, size) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}

function sameBytes(a, b) {
  return fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b));
}

async function chipOf(page, name) {
  return transferRowOf(page, name).first().locator(".sub .chip").last().textContent();
}

test("sending files, folders, a handed-over selection and texts between devices", { timeout: 300000 }, async () => {
  server = await startTestServer({ invites: [INVITE] });
  desk = await startDevice(server, "desk");
  laptop = await startDevice(server, "laptop");
  const d = await openPage(desk);
  await signIn(d, server, { email: "carla@example.org", invite: INVITE, name: "Carla", deviceName: "Bureau" });
  const l = await openPage(laptop);
  await signIn(l, server, { email: "carla@example.org", deviceName: "Portable" });
  await until(async () => (await deviceNames(d)).length === 2, "the laptop in the desk's list");

  // Two files to the only other device: sent at once, no picker.
  const src = tempDir("src");
  const one = makeFile(src, "rapport.pdf", 300 * 1024);
  const two = makeFile(src, "photo.jpg", 4096);
  await desk.answerDialog({ files: [one, two] });
  await d.click("#send-button");
  await until(async () => (await chipOf(d, "rapport.pdf")) === "Envoyé", "rapport.pdf sent");
  await until(async () => (await chipOf(d, "photo.jpg")) === "Envoyé", "photo.jpg sent");
  assert.equal(await d.locator("#picker").isHidden(), true, "no picker with one other device");
  assert.match(await transferRowOf(d, "rapport.pdf").locator(".sub span").first().textContent(), /^vers Portable/);
  await until(async () => (await chipOf(l, "rapport.pdf")) === "Reçu", "rapport.pdf received");
  await until(async () => (await chipOf(l, "photo.jpg")) === "Reçu", "photo.jpg received");
  assert.ok(sameBytes(one, path.join(laptop.downloadDir, "rapport.pdf")), "same bytes on arrival");
  assert.ok(sameBytes(two, path.join(laptop.downloadDir, "photo.jpg")), "same bytes on arrival");
  const received = transferRowOf(l, "rapport.pdf");
  assert.equal(await received.locator(".dir").textContent(), "↓");
  assert.match(await received.locator(".sub").textContent(), /^de Bureau300 Ko/);
  assert.ok(["LAN", "Relais"].includes(await received.locator(".sub .chip").first().textContent()));
  assert.equal(await l.locator("#history-empty").isHidden(), true);
  await received.locator("text=Afficher").click();
  await until(async () => JSON.stringify(await laptop.facilities()).includes(path.join(laptop.downloadDir, "rapport.pdf")),
    "the reveal of the received file recorded");

  // A third device: choosing files now opens the picker, and the chosen device gets them.
  phone = await startDevice(server, "phone");
  const p = await openPage(phone);
  await signIn(p, server, { email: "carla@example.org", deviceName: "Téléphone" });
  await until(async () => (await deviceNames(d)).length === 3, "the phone in the desk's list");
  const three = makeFile(src, "notes.txt", 1000);
  await desk.answerDialog({ files: [three] });
  await d.click("#send-button");
  await waitVisible(d, "#picker");
  assert.equal(await d.textContent("#picker-title"), "Envoyer 1 élément à…");
  assert.deepEqual(await d.locator("#picker-files li").allTextContents(), ["notes.txt"]);
  assert.deepEqual((await d.locator("#picker-devices .device .name").allTextContents()).sort(), ["Portable", "Téléphone"]);
  assert.equal(await d.evaluate(() => document.activeElement === document.querySelector("#picker-devices .device")), true,
    "the first row has the focus");
  // The keyboard alone: Tab to the phone's row, Enter sends.
  for (let i = 0; i < 2 && !(await d.evaluate(() => document.activeElement.textContent.includes("Téléphone"))); i++) {
    await d.keyboard.press("Tab");
  }
  await d.keyboard.press("Enter");
  await waitHidden(d, "#picker");
  await until(async () => (await chipOf(p, "notes.txt")) === "Reçu", "notes.txt received by the phone");
  assert.ok(sameBytes(three, path.join(phone.downloadDir, "notes.txt")));

  // A folder, with its content, to a chosen device; then an empty folder and its alert.
  const folder = path.join(src, "vacances");
  makeFile(folder, "a.bin", 2000);
  makeFile(folder, "sous/b.bin", 3000);
  await desk.answerDialog({ folder });
  await d.click("#send-folder");
  await waitVisible(d, "#picker");
  assert.equal(await d.textContent("#picker-title"), "Envoyer 1 élément à…");
  assert.deepEqual(await d.locator("#picker-files li").allTextContents(), ["vacances"]);
  await d.locator("#picker-devices .device", { hasText: "Portable" }).click();
  await until(async () => (await l.locator("#history .transfer").count()) >= 4, "the folder's two files at the laptop");
  await until(async () => (await chipOf(l, "b.bin")) === "Reçu" && (await chipOf(l, "a.bin")) === "Reçu", "both files received");

  const empty = tempDir("empty");
  await desk.answerDialog({ folder: empty });
  await d.click("#send-folder");
  await waitVisible(d, "#picker");
  await d.locator("#picker-devices .device", { hasText: "Portable" }).click();
  const alert = await waitDialog(d, 1);
  assert.deepEqual([alert.type, alert.message], ["alert", "Aucun fichier à envoyer (dossier vide ?)"]);

  // 25 paths from a second start without a device: the picker lists 20 and the rest counted.
  const many = Array.from({ length: 25 }, (_, i) => makeFile(src, `lot/f${String(i).padStart(2, "0")}.txt`, 10));
  await desk.secondStart(["send", ...many]);
  await waitVisible(d, "#picker");
  assert.equal(await d.textContent("#picker-title"), "Envoyer 25 éléments à…");
  const names = await d.locator("#picker-files li").allTextContents();
  assert.equal(names.length, 21);
  assert.deepEqual(names.slice(0, 2), ["f00.txt", "f01.txt"]);
  assert.equal(names[20], "… et 5 autres");
  // Escape cancels and clears the pending send: a reload does not bring the picker back.
  await d.keyboard.press("Escape");
  await waitHidden(d, "#picker");
  await until(async () => (await d.evaluate(() => window.__QUIL__.core.invoke("get_state"))).pendingSend.length === 0,
    "the pending send cleared");
  await d.reload();
  await waitVisible(d, "#app");
  assert.equal(await d.locator("#picker").isHidden(), true);

  // A drop: the hint while dragging, the picker on the drop (whatever the number of devices).
  await desk.emit("quil://drag-enter", { paths: [one], position: { x: 10, y: 10 } });
  await waitVisible(d, "#drop-hint");
  assert.equal(await d.textContent("#drop-hint"), "Déposez pour envoyer");
  await desk.emit("quil://drag-leave", null);
  await waitHidden(d, "#drop-hint");
  await desk.emit("quil://drag-drop", { paths: [one, two], position: { x: 10, y: 10 } });
  await waitVisible(d, "#picker");
  assert.equal(await d.textContent("#picker-title"), "Envoyer 2 éléments à…");
  await d.click("#picker-cancel");
  await waitHidden(d, "#picker");

  // A text: the clipboard pre-fills it; empty and too long are refused by the native side.
  await d.evaluate(() => navigator.clipboard.writeText("https://example.org/album?id=7"));
  await d.click("#send-text");
  await waitVisible(d, "#sheet");
  assert.equal(await d.textContent("#sheet-title"), "Envoyer un texte");
  await until(async () => (await d.inputValue("#sheet-body textarea")) === "https://example.org/album?id=7", "the clipboard's text");
  assert.deepEqual((await d.locator("#sheet-body select option").allTextContents()).sort(), ["Portable", "Téléphone"]);
  await d.fill("#sheet-body textarea", "   ");
  await d.click("#sheet-actions >> text=Envoyer");
  await waitText(d, "#sheet-body .error", "Le texte est vide");
  await d.locator("#sheet-body textarea").evaluate((area) => { area.value = "a".repeat(1048577); });
  await d.press("#sheet-body textarea", "Control+Enter");
  await waitText(d, "#sheet-body .error", "Texte trop long : envoyez-le plutôt dans un fichier");
  await d.fill("#sheet-body textarea", "  https://example.org/album?id=7  ");
  await d.selectOption("#sheet-body select", { label: "Portable" });
  await d.press("#sheet-body textarea", "Control+Enter");
  await waitHidden(d, "#sheet");

  const text = l.locator("#history .transfer", { hasText: "Texte reçu" });
  await until(async () => (await text.count()) === 1 && (await text.locator(".chip").last().textContent()) === "Reçu", "the text received");
  assert.equal(await text.locator(".dir").textContent(), "✉");
  assert.equal((await text.locator(".text-preview").textContent()).trim(), "https://example.org/album?id=7");
  assert.equal(await text.locator(".bar").count(), 0);
  await text.locator("text=Ouvrir").click();
  await until(async () => JSON.stringify(await laptop.facilities()).includes("https://example.org/album?id=7"), "the link opened");
  await text.locator("text=Copier").click();
  await waitText(l, "#history .transfer:has-text('Texte reçu') .side button >> nth=0", "Copié");
  assert.equal((await l.evaluate(() => navigator.clipboard.readText())).trim(), "https://example.org/album?id=7");
  const sent = d.locator("#history .transfer", { hasText: "Texte envoyé" });
  await until(async () => (await sent.count()) === 1, "the sent text on the desk");
});
