// Journey: Alice shares her devices with a pairing code, Bob redeems it (after a bad code;
// Alice's own code is refused to Alice), both manage and end the share, Bob changes his name
// and deletes his account.

import assert from "node:assert/strict";
import { after, test } from "node:test";
import {
  closeAll, deviceNames, openMenu, openPage, signIn, startDevice, startTestServer, until, waitDialog,
  waitHidden, waitText, waitVisible,
} from "./lib.mjs";

const INVITE = "QB7K-2MXD-9TFA";
const SECOND_INVITE = "HW4P-8RNC-3ZEV";
let server, alice, alicePhone, bob;
after(() => closeAll(alice, alicePhone, bob, server));

async function sheetTitle(page) {
  return page.textContent("#sheet-title");
}

test("pairing codes and shares between two accounts; name; account deletion", { timeout: 240000 }, async () => {
  server = await startTestServer({ invites: [INVITE, SECOND_INVITE] });
  alice = await startDevice(server, "alice");
  alicePhone = await startDevice(server, "alice-2");
  bob = await startDevice(server, "bob");
  const a = await openPage(alice);
  await signIn(a, server, { email: "alice@example.org", invite: INVITE, name: "Alice", deviceName: "Bureau" });
  const a2 = await openPage(alicePhone);
  await signIn(a2, server, { email: "alice@example.org", deviceName: "Atelier" });
  const b = await openPage(bob);
  await signIn(b, server, { email: "bob@example.org", invite: SECOND_INVITE, name: "Bob", deviceName: "Salon" });
  await until(async () => (await deviceNames(a)).length === 2, "Alice's two devices");

  // Share my devices: none ticked is refused in the page; then a code for both devices.
  await openMenu(a, "Partager mes appareils…");
  assert.equal(await sheetTitle(a), "Partager mes appareils");
  const boxes = a.locator("#sheet-body .checklist input[type=checkbox]");
  assert.deepEqual(await a.locator("#sheet-body .check").allTextContents(), [" Bureau (cet appareil)", " Atelier"]);
  assert.equal(await boxes.nth(0).isChecked(), true);
  assert.equal(await boxes.nth(1).isChecked(), false);
  await boxes.nth(0).uncheck();
  await a.click("#sheet-actions >> text=Générer le code");
  await waitText(a, "#sheet-body .error", "Cochez au moins un appareil.");
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await a.selectOption("#sheet-body select", "60");
  await a.click("#sheet-actions >> text=Générer le code");
  await until(async () => (await sheetTitle(a)) === "Code de partage", "the code sheet");
  const code = (await a.textContent("#sheet-body .code-box")).trim();
  assert.ok(code.length >= 6, `a code is shown: ${code}`);
  assert.match(await a.textContent("#sheet-body .hint"), /^Donne accès à : (Bureau, Atelier|Atelier, Bureau)\. Valable une seule fois, jusqu'au .+\. La personne le saisit dans Quillbarrow avec « Ajouter avec un code »\./);
  await a.click("#sheet-actions >> text=Copier");
  await waitText(a, "#sheet-actions button >> nth=0", "Copié");
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), code);
  await a.keyboard.press("Escape");
  await waitHidden(a, "#sheet");

  // Alice's own code is refused to Alice; a made-up code to Bob; then Bob redeems hers.
  await openMenu(a, "Ajouter avec un code…");
  await a.fill("#sheet-body input", code);
  await a.press("#sheet-body input", "Enter");
  await waitText(a, "#sheet-body .error", "Cet appareil fait déjà partie de votre compte.");
  await a.click("#sheet-actions >> text=Fermer");

  await openMenu(b, "Ajouter avec un code…");
  assert.equal(await b.evaluate(() => document.activeElement.placeholder), "XXXX-XXXX-XXXX", "the code field has the focus");
  await b.keyboard.type("ZZZZ-ZZZZ-ZZZZ");
  await b.keyboard.press("Enter");
  await waitText(b, "#sheet-body .error", "Code d'appairage invalide, déjà utilisé ou expiré.");
  assert.equal(await b.isEnabled("#sheet-actions >> text=Ajouter"), true);
  await b.fill("#sheet-body input", code);
  await b.click("#sheet-actions >> text=Ajouter");
  await until(async () => (await sheetTitle(b)) === "Appareils ajoutés", "the redeemed sheet");
  assert.match(await b.textContent("#sheet-body .hint"), /^(Bureau, Atelier|Atelier, Bureau) de Alice apparaissent maintenant dans vos appareils et dans « Envoyer vers »\.$/);
  await until(async () => (await deviceNames(b)).length === 3, "Alice's devices in Bob's list");
  assert.match(await b.textContent("#devices .device:has(.name:text-is('Bureau')) .meta"), /^de Alice · /);
  assert.equal(await b.textContent("#devices .device:has(.name:text-is('Bureau')) .owner"), "de Alice · ");
  await b.keyboard.press("Escape");

  // Alice manages her share: she keeps only "Bureau" shared with Bob.
  await openMenu(a, "Gérer les partages…");
  assert.equal(await sheetTitle(a), "Gérer les partages");
  assert.deepEqual(await a.locator("#sheet-body h3.shares").allTextContents(), ["Mes appareils partagés avec…", "Appareils partagés avec moi par…"]);
  const block = a.locator("#sheet-body .share-block");
  assert.equal(await block.count(), 1);
  assert.match(await block.locator(".share-head").textContent(), /^Bob bob@example\.org$/);
  const shared = block.locator(".check");
  assert.deepEqual(await block.locator("input:checked").count(), 2);
  await shared.filter({ hasText: "Atelier" }).locator("input").uncheck();
  await block.locator("text=Enregistrer").click();
  await until(async () => (await a.locator("#sheet-body .share-block input:checked").count()) === 1, "the share rebuilt with one device");
  await b.click("#refresh");
  await until(async () => (await deviceNames(b)).length === 2, "one shared device left in Bob's list");

  // Bob sees what he receives and leaves the share; Cancel first changes nothing.
  await openMenu(b, "Gérer les partages…");
  const received = b.locator("#sheet-body .share-block");
  assert.equal(await received.locator("ul.shares li span").textContent(), "Bureau");
  b.answers.push(false);
  await received.locator("text=Quitter").click();
  const question = await waitDialog(b, 1);
  assert.equal(question.message, "Ne plus avoir accès aux appareils de Alice ?");
  assert.equal(await b.locator("#sheet-body .share-block").count(), 1);
  b.answers.push(true);
  await received.locator("text=Quitter").click();
  await waitDialog(b, 2);
  await until(async () => (await b.locator("#sheet-body .share-block").count()) === 0, "no share left for Bob");
  assert.deepEqual(await b.locator("#sheet-body p.hint").allTextContents(), ["Aucun.", "Aucun."]);
  await until(async () => (await deviceNames(b)).length === 1, "Bob's list back to his own device");
  await b.keyboard.press("Escape");
  await a.click("#sheet-actions >> text=Fermer");
  await openMenu(a, "Gérer les partages…");
  assert.deepEqual(await a.locator("#sheet-body p.hint").allTextContents(), ["Aucun.", "Aucun."]);
  await a.keyboard.press("Escape");

  // Bob's name.
  await openMenu(b, "Mon nom…");
  assert.equal(await sheetTitle(b), "Mon nom");
  assert.equal(await b.textContent("#sheet-body .hint"),
    "Nom affiché aux personnes avec qui vous partagez (ex. « Fold6 de Bob »). Compte : bob@example.org");
  assert.equal(await b.inputValue("#sheet-body input"), "Bob");
  await b.fill("#sheet-body input", "Robert");
  await b.press("#sheet-body input", "Enter");
  await waitHidden(b, "#sheet");
  await openMenu(b, "Mon nom…");
  assert.equal(await b.inputValue("#sheet-body input"), "Robert");
  await b.keyboard.press("Escape");

  // Deleting Bob's account: a wrong password is refused in the dialog; the right one ends it.
  await openMenu(b, "Supprimer mon compte…");
  await b.keyboard.type("pas-le-bon");
  await b.click("#sheet-actions >> text=Supprimer définitivement");
  await until(async () => (await b.textContent("#sheet-body .error")) !== "", "the refusal in the dialog");
  assert.equal(await b.locator("#app").isVisible(), true);
  await b.fill("#sheet-body input", "motdepasse1");
  await b.click("#sheet-actions >> text=Supprimer définitivement");
  await waitVisible(b, "#auth");
  assert.equal(await b.locator("#sheet").isHidden(), true);
});
