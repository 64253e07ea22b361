// Journeys of the receiving side and the settings bar: the "ask" policy with both answers,
// progress and speed from history events, the download folder, a refused policy change put
// back, the notification test, start with the session, the update banner with its progress
// and failure, and signing out (cancelled, then confirmed).

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import {
  closeAll, deviceNames, openPage, signIn, startDevice, startTestServer, tempDir, transferRowOf, until,
  waitDialog, waitText, waitVisible,
} from "./lib.mjs";

const INVITE = "QB7K-2MXD-9TFA";
let server, home, away;
after(() => closeAll(home, away, server));

function entry(fields) {
  return {
    id: "e-1", direction: "in", name: "film.mkv", deviceName: "Portable", size: 4 * 1024 * 1024, bytes: 0,
    status: "active", mode: "relay", path: null, error: null, transferId: "t-1", text: null, ...fields,
  };
}

test("receiving with the ask policy, progress from events, and the settings bar", { timeout: 300000 }, async () => {
  server = await startTestServer({ invites: [INVITE] });
  home = await startDevice(server, "home");
  away = await startDevice(server, "away");
  const h = await openPage(home);
  await signIn(h, server, { email: "dora@example.org", invite: INVITE, name: "Dora", deviceName: "Maison" });
  const a = await openPage(away);
  await signIn(a, server, { email: "dora@example.org", deviceName: "Portable" });
  await until(async () => (await deviceNames(h)).length === 2, "both devices");

  // The page's wording of sizes, durations, activity and errors: the source module that the
  // bundled script is built from (it needs no document).
  const wording = await (async () => {
    const { human, duration, lastSeen, friendlyError, isWebLink } = await import("../src/format.js");
    const seen = (ms) => lastSeen({ online: false, lastSeenAt: new Date(Date.now() - ms).toISOString() });
    return {
      sizes: [0, 1023, 1024, 1536, 10240, 1048576, 10 * 1024 * 1024, 2 * 1024 ** 5].map(human),
      durations: [3725, 65, 9, Infinity].map(duration),
      seen: [seen(29000), seen(30000), seen(90 * 60000), seen(1439.5 * 60000)],
      never: lastSeen({ online: false, lastSeenAt: null }),
      online: lastSeen({ online: true, lastSeenAt: null }),
      errors: [
        "server returned 400 invalid_invite_code: invite_required too",
        "server returned 401 invalid_credentials: bad",
        "HTTP error: error sending request for url",
        "Non connecté",
      ].map(friendlyError),
      links: ["  https://example.org/a  ", "https://exa mple.org", "ftp://example.org/a", "https://"].map(isWebLink),
    };
  })();
  assert.deepEqual(wording, {
    sizes: ["0 o", "1023 o", "1.0 Ko", "1.5 Ko", "10 Ko", "1.0 Mo", "10 Mo", "2048 To"],
    durations: ["1 h 02", "1:05", "0:09", ""],
    seen: ["vu à l'instant", "vu il y a 1 min", "vu il y a 2 h", "vu il y a 1 j"],
    never: "jamais vu",
    online: "en ligne",
    errors: ["Ce serveur demande un code d'invitation.", "E-mail ou mot de passe incorrect.", "Serveur injoignable.", "Non connecté"],
    links: [true, false, false, false],
  });

  // The settings bar as drawn from the snapshot.
  assert.equal(await h.textContent("#open-dir"), home.downloadDir);
  assert.equal(await h.getAttribute("#open-dir", "title"), home.downloadDir);
  assert.equal(await h.inputValue("#accept-policy"), "always");
  assert.equal(await h.textContent("#version"), "Version 0.3.0");

  // "Toujours demander": an incoming file waits for an answer; Refuser, then Accepter.
  await h.selectOption("#accept-policy", "ask");
  await until(async () => (await h.evaluate(() => window.__QUIL__.core.invoke("get_state"))).settings.acceptPolicy === "ask",
    "the policy stored");
  const src = tempDir("src");
  const file = path.join(src, "contrat.pdf");
  fs.writeFileSync(file, crypto.randomBytes(50000));
  await away.answerDialog({ files: [file] });
  await a.click("#send-button");
  const row = transferRowOf(h, "contrat.pdf");
  await until(async () => (await row.count()) === 1 && (await row.locator(".chip").last().textContent()) === "En attente de votre accord",
    "the request waiting on the receiving side");
  assert.equal(await row.locator(".chip.wait").count(), 1);
  await row.locator("text=Refuser").click();
  await until(async () => (await row.locator(".chip").last().textContent()) === "Refusé", "the refusal shown");
  // The sender's entry ends as a failure whose text is the refusal.
  const outgoing = transferRowOf(a, "contrat.pdf");
  await until(async () => (await outgoing.locator(".chip").last().textContent()) === "Échec", "the sender told of the refusal");
  assert.match(await outgoing.locator(".err").textContent(), /^transfer declined by the recipient/);
  assert.equal(fs.existsSync(path.join(home.downloadDir, "contrat.pdf")), false);

  await away.answerDialog({ files: [file] });
  await a.click("#send-button");
  const again = h.locator("#history .transfer", { hasText: "contrat.pdf" }).filter({ has: h.locator(".chip.wait") });
  await until(async () => (await again.count()) === 1, "the second request waiting");
  await again.locator("text=Accepter").click();
  await until(async () => (await h.locator("#history .transfer .chip.ok", { hasText: "Reçu" }).count()) === 1, "accepted and received");
  assert.ok(fs.readFileSync(file).equals(fs.readFileSync(path.join(home.downloadDir, "contrat.pdf"))));

  // Progress, speed and the done chip follow the history events.
  await home.emit("history", entry({ bytes: 1024 * 1024 }));
  const film = transferRowOf(h, "film.mkv");
  await waitText(h, "#history .transfer:has-text('film.mkv') .sub .chip >> nth=1", "25 %");
  assert.equal(await film.locator(".bar i").getAttribute("style"), "width: 25%");
  assert.equal(await film.locator(".rate").count(), 0, "no speed before a second sample");
  assert.equal(await h.locator("#history .transfer").first().locator(".title").textContent(), "film.mkv", "a new entry comes first");
  await h.waitForTimeout(300); // a second sample at least 0.2 s later gives a speed
  await home.emit("history", entry({ bytes: 2 * 1024 * 1024 }));
  await waitText(h, "#history .transfer:has-text('film.mkv') .sub .chip >> nth=1", "50 %");
  assert.match(await film.locator(".rate").textContent(), /^\d+(\.\d)? (o|Ko|Mo)\/s · \d+:\d\d restant$/);
  await home.emit("history", entry({ bytes: 4 * 1024 * 1024, status: "done", path: path.join(home.downloadDir, "film.mkv") }));
  await waitText(h, "#history .transfer:has-text('film.mkv') .sub .chip.ok", "Reçu");
  assert.equal(await film.locator(".bar").count(), 0);
  assert.equal(await film.locator(".rate").count(), 0);
  await home.emit("history", entry({ id: "e-2", name: "vide.txt", size: 0 }));
  await waitText(h, "#history .transfer:has-text('vide.txt') .sub .chip >> nth=1", "100 %");
  await home.emit("history", entry({ id: "e-3", name: "coupé.iso", status: "failed", error: "QUIC connection error: timeout" }));
  await waitText(h, "#history .transfer:has-text('coupé.iso') .chip.fail", "Échec");
  assert.equal(await transferRowOf(h, "coupé.iso").locator(".err").textContent(), "QUIC connection error: timeout");

  // The download folder: reveal it, change it, cancel a change.
  await h.click("#open-dir");
  await until(async () => JSON.stringify(await home.facilities()).includes(home.downloadDir), "the folder revealed");
  const elsewhere = tempDir("elsewhere");
  await home.answerDialog({ folder: elsewhere });
  await h.click("#change-dir");
  await waitText(h, "#open-dir", elsewhere);
  await home.answerDialog({ cancel: true });
  await h.click("#change-dir");
  await h.waitForTimeout(300);
  assert.equal(await h.textContent("#open-dir"), elsewhere);
  assert.equal(h.dialogs.length, 0, "a cancelled folder choice shows nothing");

  // A policy change that cannot be stored is refused and the drop-down put back.
  const settingsFile = path.join(home.dataDir, "settings.json");
  const saved = fs.readFileSync(settingsFile);
  fs.rmSync(settingsFile);
  fs.mkdirSync(path.join(settingsFile, "blocked"), { recursive: true });
  await h.selectOption("#accept-policy", "ownDevices");
  const refused = await waitDialog(h, 1);
  assert.equal(refused.type, "alert");
  await until(async () => (await h.inputValue("#accept-policy")) === "ask", "the drop-down back on the stored policy");
  fs.rmSync(settingsFile, { recursive: true });
  fs.writeFileSync(settingsFile, saved);

  // The notification test and start with the session.
  await h.click("#test-notification");
  await until(async () => JSON.stringify(await home.facilities()).includes("Les notifications fonctionnent."), "the test notification");
  const before = await h.isChecked("#autostart");
  await h.click("#autostart");
  await until(async () => (await h.evaluate(() => window.__QUIL__.core.invoke("get_state"))).autostart === !before, "autostart changed");
  await h.click("#autostart");
  await until(async () => (await h.evaluate(() => window.__QUIL__.core.invoke("get_state"))).autostart === before, "autostart back");
  // A refused change shows the raw error and turns the box back.
  await home.failNext("autostart", "dossier autostart en lecture seule");
  const shown = h.dialogs.length;
  await h.click("#autostart");
  const refusal = await waitDialog(h, shown + 1);
  assert.equal(refusal.type, "alert");
  assert.match(refusal.message, /dossier autostart en lecture seule/);
  await until(async () => (await h.isChecked("#autostart")) === before, "the box turned back");
  assert.equal((await h.evaluate(() => window.__QUIL__.core.invoke("get_state"))).autostart, before);

  // The update banner from the events, and an install that fails with nothing to install.
  assert.equal(await h.locator("#update-banner").isHidden(), true);
  await home.emit("update-available", { version: "0.4.0", notes: null });
  await waitVisible(h, "#update-banner");
  assert.equal(await h.textContent("#update-text"), "Quillbarrow 0.4.0 est disponible (vous avez la 0.3.0).");
  await home.emit("update-progress", [512, 2048]);
  await waitText(h, "#update-text", "Téléchargement de la mise à jour… 25 %");
  await home.emit("update-progress", [2048, 2048]);
  await waitText(h, "#update-text", "Téléchargement de la mise à jour… 100 %");
  await home.emit("update-progress", [4096, null]);
  await waitText(h, "#update-text", "Téléchargement de la mise à jour…");
  await h.click("#update-install");
  await waitText(h, "#update-text", "La mise à jour a échoué : Aucune mise à jour en attente");
  assert.equal(await h.isEnabled("#update-install"), true);

  // Connection status from the live-session events.
  await home.emit("quil-event", { type: "disconnected", reason: "WebSocket error: closed" });
  await waitText(h, "#status-text", "Hors ligne — nouvelle tentative…");
  assert.equal(await h.getAttribute("#status .dot", "class"), "dot warn");
  await home.emit("quil-event", { type: "listening", lanAddresses: ["10.0.0.1:47800"] });
  await home.emit("quil-event", { type: "connected" });
  await waitText(h, "#status-text", "Connecté");

  // Signing out: Cancel keeps the session, OK ends it.
  const asked = h.dialogs.length;
  h.answers.push(false);
  await h.click("#logout");
  const question = await waitDialog(h, asked + 1);
  assert.deepEqual([question.type, question.message], ["confirm", "Se déconnecter ? Cet appareil ne recevra plus de fichiers."]);
  assert.equal(await h.locator("#app").isVisible(), true);
  h.answers.push(true);
  await h.click("#logout");
  await waitDialog(h, asked + 2);
  await waitVisible(h, "#auth");
  assert.equal((await h.evaluate(() => window.__QUIL__.core.invoke("get_state"))).loggedIn, false);
});
