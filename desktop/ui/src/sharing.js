// Sharing devices with other accounts: pairing codes made and redeemed, and the shares kept.

import { invoke } from "./native.js";
import { snapshot, ownDevices } from "./state.js";
import { el, button, errorParagraph, onEnter } from "./dom.js";
import { friendlyError } from "./format.js";
import { message, ask, copyButton, openSheet } from "./dialogs.js";
import { reloadDevices } from "./devices.js";

// One labelled check box per own device; ids() yields the ticked ones in list order.
function deviceChecklist(ticked) {
  const boxes = [];
  const list = el("div", { className: "checklist" });
  for (const device of ownDevices()) {
    const box = el("input", { type: "checkbox", checked: ticked.has(device.id) });
    box.dataset.id = device.id;
    boxes.push(box);
    list.append(el("label", { className: "check" }, box,
      ` ${device.name}${device.current ? " (cet appareil)" : ""}`));
  }
  return { element: list, ids: () => boxes.filter((b) => b.checked).map((b) => b.dataset.id) };
}

export function openShareDevices() {
  const checklist = deviceChecklist(new Set(snapshot.deviceId ? [snapshot.deviceId] : []));
  const ttl = el("select", {},
    el("option", { value: "15", text: "15 minutes", selected: true }),
    el("option", { value: "60", text: "1 heure" }),
    el("option", { value: "1440", text: "24 heures" }));
  const error = errorParagraph();
  const generate = button("Générer le code", "primary", async () => {
    error.textContent = "";
    const deviceIds = checklist.ids();
    if (deviceIds.length === 0) {
      error.textContent = "Cochez au moins un appareil.";
      return;
    }
    generate.disabled = true;
    try {
      const code = await invoke("create_pairing_code", { deviceIds, ttlMinutes: Number(ttl.value) });
      showPairingCode(code);
    } catch (e) {
      error.textContent = friendlyError(e);
    } finally {
      generate.disabled = false;
    }
  });
  openSheet("Partager mes appareils", [
    el("p", { className: "hint", text: "Cochez les appareils auxquels la personne de l'autre compte aura accès :" }),
    checklist.element,
    el("label", { className: "setting" }, el("span", { className: "label", text: "Code valable " }), ttl),
    error,
  ], [generate]);
}

function showPairingCode(view) {
  const expiry = new Date(view.expiresAt);
  const expiryText = Number.isNaN(expiry.getTime()) ? view.expiresAt : expiry.toLocaleString("fr-FR");
  openSheet("Code de partage", [
    el("div", { className: "code-box", text: view.code }),
    el("p", {
      className: "hint",
      text: `Donne accès à : ${view.deviceNames.join(", ")}. Valable une seule fois, jusqu'au ${expiryText}. ` +
        "La personne le saisit dans Quillbarrow avec « Ajouter avec un code ». " +
        "Vous pourrez ensuite modifier les appareils partagés dans « Gérer les partages ».",
    }),
  ], [copyButton(() => view.code)]);
}

export function openRedeem() {
  const input = el("input", { type: "text", placeholder: "XXXX-XXXX-XXXX", autocomplete: "off" });
  const error = errorParagraph();
  const add = button("Ajouter", "primary", async () => {
    if (add.disabled) return;
    error.textContent = "";
    add.disabled = true;
    try {
      // Codes are written in capitals; one typed in lower case is the same code.
      const view = await invoke("redeem_pairing_code", { code: input.value.toUpperCase() });
      openSheet("Appareils ajoutés", [
        el("p", {
          className: "hint",
          text: `${view.deviceNames.join(", ")} de ${view.ownerName} apparaissent maintenant dans vos appareils et dans « Envoyer vers ».`,
        }),
      ], []);
      await reloadDevices();
    } catch (e) {
      error.textContent = friendlyError(e);
    } finally {
      add.disabled = false;
    }
  });
  input.addEventListener("keydown", onEnter(() => add.click()));
  openSheet("Ajouter avec un code", [
    el("p", { className: "hint", text: "Saisissez le code de partage reçu d'une personne d'un autre compte." }),
    input,
    error,
  ], [add]);
  input.focus();
}

// Share views of one other account each, in the order their accounts first appear.
function groupShares(shares) {
  const groups = new Map();
  for (const share of shares) {
    if (!groups.has(share.userId)) {
      groups.set(share.userId, { userId: share.userId, name: share.name || share.email, email: share.email, shares: [] });
    }
    groups.get(share.userId).shares.push(share);
  }
  return [...groups.values()];
}

function shareHead(group) {
  return el("div", { className: "share-head" }, el("b", { text: group.name }), el("span", { className: "hint", text: ` ${group.email}` }));
}

async function shareAction(work) {
  try {
    await work();
  } catch (e) {
    await message(friendlyError(e));
  }
  await reloadDevices();
  await openShares();
}

export async function openShares() {
  let shares;
  try {
    shares = await invoke("list_shares");
  } catch (e) {
    await message(friendlyError(e));
    return;
  }

  const granted = groupShares(shares.granted).map((group) => {
    const checklist = deviceChecklist(new Set(group.shares.map((s) => s.deviceId)));
    return el("div", { className: "share-block" },
      shareHead(group),
      checklist.element,
      el("div", { className: "choices" },
        button("Enregistrer", "primary small", () => shareAction(() =>
          invoke("set_shared_devices", { userId: group.userId, deviceIds: checklist.ids() }))),
        button("Arrêter le partage", "ghost small danger", async () => {
          if (!(await ask(`Ne plus rien partager avec ${group.name} ?`))) return;
          await shareAction(() => invoke("remove_account_shares", { userId: group.userId }));
        })));
  });

  const received = groupShares(shares.received).map((group) =>
    el("div", { className: "share-block" },
      shareHead(group),
      el("ul", { className: "shares" }, ...group.shares.map((share) =>
        el("li", {},
          el("span", { text: share.deviceName, title: share.deviceName }),
          button("Retirer", "ghost small", () => shareAction(() => invoke("remove_share", { shareId: share.id })))))),
      el("div", { className: "choices" },
        button("Quitter", "ghost small danger", async () => {
          if (!(await ask(`Ne plus avoir accès aux appareils de ${group.name} ?`))) return;
          await shareAction(() => invoke("remove_account_shares", { userId: group.userId }));
        }))));

  const none = () => el("p", { className: "hint", text: "Aucun." });
  openSheet("Gérer les partages", [
    el("h3", { className: "shares", text: "Mes appareils partagés avec…" }),
    ...(granted.length ? granted : [none()]),
    el("h3", { className: "shares", text: "Appareils partagés avec moi par…" }),
    ...(received.length ? received : [none()]),
  ], []);
}
