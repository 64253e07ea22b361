// Journey: a new user registers (a refused invite code first), lands on the main screen, a
// second device of the account appears, is renamed (to a name made of markup, which must stay
// text) and removed from the first device, which signs the second one out. Screenshots of the
// sign-in and of the main screen with devices, in both sizes and colour schemes.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  closeAll, deviceNames, deviceRowOf, openPage, screenshotsOf, signIn, startDevice, startTestServer,
  until, waitDialog, waitText, waitVisible,
} from "./lib.mjs";

const INVITE = "QB7K-2MXD-9TFA";
const XSS = "<img src=x onerror=alert(1)>";
let server, first, second;
after(() => closeAll(first, second, server));

test("register, see a second device come and go, with its name shown as text", { timeout: 240000 }, async () => {
  server = await startTestServer({ invites: [INVITE] });
  first = await startDevice(server, "first");
  await screenshotsOf(first, "sign-in", (page) => waitVisible(page, "#auth"));

  const page = await openPage(first);
  await waitVisible(page, "#auth");
  assert.equal(await page.locator("#app").isHidden(), true);
  assert.notEqual(await page.inputValue('input[name="deviceName"]'), "", "the device name is pre-filled");

  // The registration tab shows its two fields and its own submit text.
  await page.click('.tab[data-mode="register"]');
  assert.equal(await page.textContent("#auth-submit"), "Créer le compte");
  assert.equal(await page.locator(".register-only").first().isVisible(), true);
  await page.fill('input[name="server"]', server.url);
  await page.fill('input[name="email"]', "alice@example.org");
  await page.fill('input[name="password"]', "motdepasse1");
  await page.fill('input[name="displayName"]', "Alice");
  await page.fill('input[name="deviceName"]', "Bureau");
  await page.fill('input[name="inviteCode"]', "ZZZZ-ZZZZ-ZZZZ");
  await page.press('input[name="inviteCode"]', "Enter");
  await waitText(page, "#auth-error", "Code d'invitation invalide, déjà utilisé ou expiré.");
  assert.equal(await page.locator("#auth").isVisible(), true);
  assert.equal(await page.isEnabled("#auth-submit"), true);

  await page.fill('input[name="inviteCode"]', INVITE);
  await page.click("#auth-submit");
  await waitVisible(page, "#app");
  await waitText(page, "#status-text", "Connecté");
  assert.equal(await page.textContent("#version"), "Version 0.3.0");
  assert.equal(await page.inputValue('input[name="password"]'), "", "the password is emptied after sign-in");
  assert.deepEqual(await deviceNames(page), ["Bureau"]);
  assert.equal(await page.textContent("#devices .empty"), "Connectez un autre appareil avec le même compte pour commencer.");
  assert.match(await page.textContent("#devices .device .meta"), /^cet appareil/);

  // A second device of the same account signs in; the first page redraws on its own.
  second = await startDevice(server, "second");
  const other = await openPage(second);
  await signIn(other, server, { email: "alice@example.org", deviceName: "Portable" });
  await until(async () => (await deviceNames(page)).length === 2, "the second device in the first page's list");
  assert.deepEqual(await deviceNames(page), ["Bureau", "Portable"], "this device first");
  assert.equal(await page.locator("#devices .empty").count(), 0);
  assert.equal(await deviceRowOf(page, "Portable").locator('button[title="Envoyer des fichiers"]').count(), 1);
  assert.equal(await deviceRowOf(page, "Bureau").locator('button[title="Envoyer des fichiers"]').count(), 0);

  // Rename, cancelled first (nothing is asked of the native side), then to markup.
  const row = deviceRowOf(page, "Portable");
  await row.hover();
  page.answers.push(false);
  await row.locator('button[title="Renommer"]').click();
  const prompt = await waitDialog(page, 1);
  assert.deepEqual([prompt.type, prompt.message, prompt.defaultValue], ["prompt", "Nouveau nom", "Portable"]);
  page.answers.push(XSS);
  await row.locator('button[title="Renommer"]').click();
  await waitDialog(page, 2);
  await until(async () => (await deviceNames(page)).includes(XSS), "the new name in the list");
  await until(async () => (await deviceNames(other)).includes(XSS), "the new name on the renamed device");
  for (const p of [page, other]) {
    assert.equal(await p.locator("#devices img").count(), 0, "the name is not markup");
    assert.equal(p.dialogs.filter((d) => d.type === "alert").length, 0, "no script ran");
    assert.deepEqual(p.errors, []);
  }

  await screenshotsOf(first, "main-devices", (p) => waitVisible(p, "#devices .device >> nth=1"));

  // Removing it: Cancel keeps it; OK removes it, and the removed device returns to sign-in.
  const xssRow = deviceRowOf(page, XSS);
  await xssRow.hover();
  page.answers.push(false);
  await xssRow.locator('button[title="Retirer du compte"]').click();
  const question = await waitDialog(page, 3);
  assert.equal(question.message, `Retirer « ${XSS} » de votre compte ?`);
  assert.equal((await deviceNames(page)).length, 2);
  page.answers.push(true);
  await xssRow.locator('button[title="Retirer du compte"]').click();
  await waitDialog(page, 4);
  await until(async () => (await deviceNames(page)).length === 1, "the removed device gone from the list");
  await waitVisible(other, "#auth");
  assert.equal(await other.locator("#app").isHidden(), true);
  assert.equal(await page.locator("#app").isVisible(), true);
});
