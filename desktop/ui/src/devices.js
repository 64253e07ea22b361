// The list of devices: own devices and those other accounts share, and what can be done to each.

import { invoke } from "./native.js";
import { snapshot } from "./state.js";
import { el, button, $ } from "./dom.js";
import { friendlyError, lastSeen } from "./format.js";
import { message, ask, askText } from "./dialogs.js";
import { pickFilesFor } from "./outbox.js";
import { settleFocus } from "./focus.js";

// A Map, so that a platform named like a property of every object ("constructor") is just
// another unknown platform.
const PLATFORM_ICON = new Map([
  ["windows", "🖥️"],
  ["linux", "🐧"],
  ["android", "📱"],
  ["macos", "💻"],
  ["ios", "📱"],
]);
const OTHER_PLATFORM_ICON = "💠";

export function deviceRow(device, picking) {
  const meta = el("div", { className: "meta" });
  if (device.shared) {
    meta.append(el("span", { className: "owner", text: `de ${device.ownerName || device.ownerEmail || ""} · ` }));
  }
  if (device.current) {
    const lan = snapshot && snapshot.lanAddresses && snapshot.lanAddresses[0];
    meta.append(lan ? `cet appareil · ${lan}` : "cet appareil");
  } else {
    meta.append(lastSeen(device));
  }

  const row = el("li", { className: "device" },
    el("span", { className: "platform", text: PLATFORM_ICON.get(device.platform) || OTHER_PLATFORM_ICON }),
    el("span", { className: device.online || device.current ? "dot on" : "dot" }),
    el("div", { className: "info" },
      el("div", { className: "name", text: device.name, title: device.name }),
      meta));
  row.dataset.id = device.id;

  if (picking) {
    row.tabIndex = 0;
    return row;
  }
  row.tabIndex = -1;
  const actions = el("div", { className: "actions" });
  if (!device.current) {
    actions.append(button("↗", "icon", () => pickFilesFor(device.id), "Envoyer des fichiers"));
  }
  if (device.shared) {
    actions.append(button("✕", "icon", () => removeSharedDevice(device), "Retirer le partage"));
  } else {
    actions.append(button("✎", "icon", () => renameDevice(device), "Renommer"));
    actions.append(button("✕", "icon", () => revokeDevice(device), "Retirer du compte"));
  }
  row.append(actions);
  return row;
}

export function renderDevices() {
  const sorted = [...(snapshot ? snapshot.devices : [])];
  sorted.sort((a, b) =>
    (Number(b.current) - Number(a.current)) ||
    (Number(b.online) - Number(a.online)) ||
    a.name.localeCompare(b.name));
  const rows = sorted.map((d) => deviceRow(d, false));
  if (sorted.length < 2) {
    rows.push(el("li", { className: "empty", text: "Connectez un autre appareil avec le même compte pour commencer." }));
  }
  // A row button that had the keyboard focus keeps it in the new list.
  const list = $("#devices");
  const active = document.activeElement;
  const row = active && list.contains(active) ? active.closest(".device") : null;
  const kept = row ? { id: row.dataset.id, index: [...row.querySelectorAll("button")].indexOf(active) } : null;
  list.replaceChildren(...rows);
  if (kept) {
    const again = [...list.querySelectorAll(".device")].find((r) => r.dataset.id === kept.id);
    const target = again && again.querySelectorAll("button")[kept.index];
    if (target) target.focus();
    else settleFocus();
  }
}

export async function reloadDevices() {
  try {
    snapshot.devices = await invoke("refresh_devices");
  } catch (_) {
    // The list shown stays as it was.
  }
  renderDevices();
}

async function renameDevice(device) {
  const name = await askText("Nouveau nom", device.name);
  if (name === null || name === "" || name === device.name) return;
  try {
    await invoke("rename_device", { deviceId: device.id, name });
  } catch (e) {
    await message(String(e));
  }
  await reloadDevices();
}

async function revokeDevice(device) {
  const what = device.current ? "cet appareil (vous serez déconnecté)" : `« ${device.name} »`;
  if (!(await ask(`Retirer ${what} de votre compte ?`))) return;
  try {
    await invoke("revoke_device", { deviceId: device.id });
  } catch (e) {
    await message(String(e));
  }
  // For this device the "session" event brings the sign-in screen back.
  if (!device.current) await reloadDevices();
}

async function removeSharedDevice(device) {
  if (!(await ask(`Retirer le partage avec « ${device.label} » ?`))) return;
  try {
    const shares = await invoke("list_shares");
    const share =
      shares.received.find((s) => s.deviceId === device.id) ||
      shares.granted.find((s) => s.deviceId === snapshot.deviceId && s.email === device.ownerEmail);
    if (!share) throw new Error("Partage introuvable");
    await invoke("remove_share", { shareId: share.id });
    await reloadDevices();
  } catch (e) {
    await message(friendlyError(e));
  }
}
