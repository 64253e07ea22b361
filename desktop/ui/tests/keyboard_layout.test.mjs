// Journeys of the keyboard and of the layout: codes typed in lower case (an invitation, a
// sharing code), the focus after a sign-in with Enter and whenever a screen, sheet or picker
// is hidden, the device-row buttons reached by Tab without cutting the names short, the
// picker of a second start over an open sheet, the status text cut with an ellipsis in a
// small window, and platform glyphs looked up by own keys only.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  closeAll, deviceNames, deviceRowOf, openMenu, openPage, screenshot, signIn, startDevice, startTestServer,
  tempDir, until, waitDialog, waitHidden, waitText, waitVisible,
} from "./lib.mjs";

const INVITES = ["QB7K-2MXD-9TFA", "ZR4P-8WCE-3HNU"];
let server, desk, laptop, phone, d;
before(async () => {
  server = await startTestServer({ invites: INVITES });
  desk = await startDevice(server, "desk");
  laptop = await startDevice(server, "laptop");
  phone = await startDevice(server, "phone");
});
after(() => closeAll(desk, laptop, phone, server));

// Where the focus is: a visible element inside `screen`, not the page's body.
function focusIn(page, screen) {
  return page.evaluate((sel) => {
    const a = document.activeElement;
    const where = a && a !== document.body ? `${a.tagName} ${a.id || a.className} "${(a.textContent || "").slice(0, 30)}"` : "the body";
    const ok = Boolean(a) && a !== document.body && document.querySelector(sel).contains(a) && a.checkVisibility();
    return { ok, where };
  }, screen);
}

async function expectFocusIn(page, screen, what) {
  let last;
  try {
    await until(async () => (last = await focusIn(page, screen)).ok, what, 2000);
  } catch (_) {
    assert.fail(`${what}: the focus is on ${last.where}`);
  }
}

test("an invitation typed in lower case is accepted, and Enter signs in with the focus on the main screen", async () => {
  d = await openPage(desk);
  await waitVisible(d, "#auth");
  await d.click('.tab[data-mode="register"]');
  await d.fill('input[name="inviteCode"]', INVITES[0].toLowerCase());
  await d.fill('input[name="displayName"]', "Bob");
  await d.fill('input[name="server"]', server.url);
  await d.fill('input[name="email"]', "bob@example.org");
  await d.fill('input[name="deviceName"]', "Bureau");
  await d.fill('input[name="password"]', "motdepasse1");
  await d.press('input[name="password"]', "Enter");
  await until(async () => {
    const refusal = await d.textContent("#auth-error");
    if (refusal) throw new Error(`refused: ${refusal}`);
    return d.locator("#app").isVisible();
  }, "the main screen after registering");
  const focus = await focusIn(d, "#app");
  // The second device of the account, for the cases below, before the verdict on the focus.
  await signIn(await openPage(laptop), server, { email: "bob@example.org", deviceName: "Portable de Bob" });
  await until(async () => (await deviceNames(d)).length === 2, "the laptop in the desk's list");
  assert.ok(focus.ok, `after signing in with Enter the focus is on ${focus.where}`);
});

// What a failed case may have left open is closed before the next one.
async function closeOverlays(page) {
  for (let i = 0; i < 3 && !(await page.locator("#sheet").isHidden() && await page.locator("#picker").isHidden()); i++) {
    await page.keyboard.press("Escape");
  }
}

test("the device-row buttons are reached with Tab and leave the names whole", async () => {
  await closeOverlays(d);
  await d.mouse.move(1, 1);
  for (const name of await deviceNames(d)) {
    const fits = await deviceRowOf(d, name).locator(".name").evaluate((n) => n.scrollWidth <= n.clientWidth);
    assert.ok(fits, `"${name}" is shown whole`);
  }
  const invisible = (b) => {
    const s = getComputedStyle(b.closest(".actions"));
    return s.visibility === "hidden" || Number(s.opacity) === 0;
  };
  assert.ok(await deviceRowOf(d, "Portable de Bob").locator(".actions button").first().evaluate(invisible),
    "the buttons are invisible while the row is neither hovered nor focused");

  await d.focus("#refresh");
  const reached = [];
  for (let i = 0; i < 5; i++) {
    await d.keyboard.press("Tab");
    reached.push(await d.evaluate(() => {
      const a = document.activeElement;
      const row = a.closest("#devices .device");
      if (!row) return a.outerHTML.slice(0, 40);
      const s = getComputedStyle(a.closest(".actions"));
      const shown = s.visibility !== "hidden" && Number(s.opacity) === 1;
      return `${row.querySelector(".name").textContent}: ${a.title}${shown ? "" : " (invisible)"}`;
    }));
  }
  assert.deepEqual(reached, [
    "Bureau: Renommer", "Bureau: Retirer du compte",
    "Portable de Bob: Envoyer des fichiers", "Portable de Bob: Renommer", "Portable de Bob: Retirer du compte",
  ]);
  // Back to the laptop's "↗", the focus ring drawn, and a picture of it in both sizes.
  for (let i = 0; i < 2; i++) await d.keyboard.press("Shift+Tab");
  assert.equal(await d.evaluate(() => document.activeElement.title), "Envoyer des fichiers");
  assert.equal(await d.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "solid");
  await screenshot(d, "device-row-focus-880x640");
  await d.setViewportSize({ width: 560, height: 480 });
  await d.waitForTimeout(100);
  assert.equal(await d.evaluate(() => document.activeElement.title), "Envoyer des fichiers");
  await screenshot(d, "device-row-focus-560x480");
  await d.setViewportSize({ width: 880, height: 640 });

  // The keyboard alone works the button: Enter on "✎" asks for the new name.
  await d.keyboard.press("Tab");
  const asked = d.dialogs.length;
  await d.keyboard.press("Enter");
  const prompt = await waitDialog(d, asked + 1);
  assert.deepEqual([prompt.type, prompt.message, prompt.defaultValue], ["prompt", "Nouveau nom", "Portable de Bob"]);
});

test("a hidden sheet or picker gives the focus to what is shown", async () => {
  await closeOverlays(d);
  // A menu entry reached with Tab, then the menu closed with Escape.
  await d.click("#menu-button");
  await waitVisible(d, "#menu");
  await d.keyboard.press("Tab");
  assert.equal(await d.evaluate(() => document.activeElement.textContent), "Partager mes appareils…");
  await d.keyboard.press("Escape");
  await waitHidden(d, "#menu");
  await expectFocusIn(d, "#app", "after Escape closed the menu");
  assert.equal(await d.evaluate(() => document.activeElement.id), "menu-button");

  await openMenu(d, "Mon nom…");
  await d.keyboard.press("Escape");
  await waitHidden(d, "#sheet");
  await expectFocusIn(d, "#app", "after Escape closed a sheet");

  await openMenu(d, "Partager mes appareils…");
  await d.click("#sheet-actions >> text=Fermer");
  await waitHidden(d, "#sheet");
  await expectFocusIn(d, "#app", "after Fermer closed a sheet");

  const file = path.join(tempDir("src"), "plan.pdf");
  fs.writeFileSync(file, "plan");
  await desk.secondStart(["send", file]);
  await waitVisible(d, "#picker");
  await expectFocusIn(d, "#picker", "in the picker");
  await d.keyboard.press("Escape");
  await waitHidden(d, "#picker");
  await expectFocusIn(d, "#app", "after Escape closed the picker");
});

test("the picker of a second start comes over a sheet already open, and leaves it open", async () => {
  await closeOverlays(d);
  await openMenu(d, "Mon nom…");
  await d.fill("#sheet-body input", "Bob B.");
  const file = path.join(tempDir("src"), "devis.pdf");
  fs.writeFileSync(file, "devis");
  await desk.secondStart(["send", file]);
  await waitVisible(d, "#picker");
  const onTop = await d.evaluate(() => {
    const r = document.querySelector("#picker .dialog").getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + 10);
    return Boolean(hit && hit.closest("#picker"));
  });
  assert.equal(onTop, true, "the picker is drawn over the sheet");
  await d.keyboard.press("Escape");
  await waitHidden(d, "#picker");
  assert.equal(await d.locator("#sheet").isVisible(), true, "Escape closed the picker only");
  assert.equal(await d.inputValue("#sheet-body input"), "Bob B.");
  await expectFocusIn(d, "#sheet", "back in the sheet");
  await d.keyboard.press("Escape");
  await waitHidden(d, "#sheet");
});

test("a sharing code typed in lower case is accepted, and \"Copié\" turns back into \"Copier\"", async () => {
  await closeOverlays(d);
  const p = await openPage(phone);
  await signIn(p, server, { email: "chloe@example.org", invite: INVITES[1], name: "Chloé", deviceName: "Téléphone" });
  // A code with at least one letter, so that typing it in lower case changes it.
  let code = "";
  for (let i = 0; i < 8 && !/[A-Z]/.test(code); i++) {
    await closeOverlays(d);
    await openMenu(d, "Partager mes appareils…");
    await d.click("#sheet-actions >> text=Générer le code");
    await waitText(d, "#sheet-title", "Code de partage");
    code = (await d.textContent(".code-box")).trim();
  }
  assert.match(code, /[A-Z]/);
  assert.notEqual(code.toLowerCase(), code);
  await d.click("#sheet-actions >> text=Copier");
  await waitText(d, "#sheet-actions button >> nth=0", "Copié");
  await waitText(d, "#sheet-actions button >> nth=0", "Copier");
  await d.keyboard.press("Escape");

  await openMenu(p, "Ajouter avec un code…");
  await p.fill("#sheet-body input", code.toLowerCase());
  await p.click("#sheet-actions >> text=Ajouter");
  await waitText(p, "#sheet-title", "Appareils ajoutés");
  await until(async () => (await deviceNames(p)).includes("Bureau"), "the shared device in the phone's list");
});

test("the status text is cut with an ellipsis in a small window", async () => {
  const small = await openPage(desk, { width: 560, height: 480 });
  await waitVisible(small, "#app");
  await desk.emit("quil-event", { type: "disconnected", reason: "WebSocket error: closed" });
  await waitText(small, "#status-text", "Hors ligne — nouvelle tentative…");
  const status = await small.evaluate(() => {
    const t = document.querySelector("#status-text");
    const s = getComputedStyle(t);
    const r = t.getBoundingClientRect();
    return {
      cut: t.scrollWidth > t.clientWidth, ellipsis: s.textOverflow, wrap: s.whiteSpace, overflow: s.overflowX,
      oneLine: r.height < 2 * parseFloat(s.lineHeight), clear: r.right <= document.querySelector(".send-group").getBoundingClientRect().left,
      title: t.title,
    };
  });
  assert.deepEqual(status, {
    cut: true, ellipsis: "ellipsis", wrap: "nowrap", overflow: "hidden", oneLine: true, clear: true,
    title: "Hors ligne — nouvelle tentative…",
  });
  await screenshot(small, "status-cut-560x480");
  await desk.emit("quil-event", { type: "connected" });
  await waitText(d, "#status-text", "Connecté");
  await small.context().close();
});

test("a platform named like a property of plain objects shows the glyph of other platforms", async () => {
  await closeOverlays(d);
  const platforms = [["linux", "🐧"], ["windows", "🖥️"], ["constructor", "💠"], ["toString", "💠"], ["__proto__", "💠"],
    ["valueOf", "💠"], ["beos", "💠"]];
  await desk.emit("devices", platforms.map(([platform], i) => ({
    id: `dev-${i}`, name: `Appareil ${platform}`, platform, online: false, current: i === 0, shared: false,
    ownerName: null, ownerEmail: null, label: `Appareil ${platform}`, lastSeenAt: null,
  })));
  for (const [platform, glyph] of platforms) {
    const row = deviceRowOf(d, `Appareil ${platform}`);
    await until(async () => (await row.count()) === 1, `the ${platform} device's row`);
    assert.equal(await row.locator(".platform").textContent(), glyph, platform);
  }
  await d.click("#refresh");
  await until(async () => (await deviceNames(d)).join() === "Bureau,Portable de Bob", "the real list back");
});

test("signing out gives the focus to the sign-in screen", async () => {
  await closeOverlays(d);
  d.answers.push(true);
  await d.click("#logout");
  await waitVisible(d, "#auth");
  await expectFocusIn(d, "#auth", "after signing out");
});
