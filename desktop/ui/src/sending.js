// Sending: files and folders picked or dropped, the choice of the device, and texts.

import { invoke } from "./native.js";
import { others } from "./state.js";
import { $, el, button, errorParagraph, onEnter } from "./dom.js";
import { friendlyError, basename } from "./format.js";
import { message, openSheet, closeSheet } from "./dialogs.js";
import { deviceRow } from "./devices.js";
import { send } from "./outbox.js";
import { settleFocus } from "./focus.js";

export function sendPicked(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  const targets = others();
  if (targets.length === 1) send(targets[0].id, paths);
  else openPicker(paths);
}

export async function pickFolder() {
  let path = null;
  try {
    path = await invoke("pick_folder");
  } catch (_) {
    return;
  }
  if (path) sendPicked([path]);
}

export function openPicker(paths) {
  const n = paths.length;
  $("#picker-title").textContent = `Envoyer ${n} élément${n > 1 ? "s" : ""} à…`;
  const files = paths.slice(0, 20).map((p) => el("li", { text: basename(p), title: p }));
  if (n > 20) files.push(el("li", { text: `… et ${n - 20} autres` }));
  $("#picker-files").replaceChildren(...files);

  const targets = others();
  const rows = targets.map((device) => {
    const row = deviceRow(device, true);
    const choose = () => {
      $("#picker").hidden = true;
      settleFocus();
      send(device.id, paths);
    };
    row.addEventListener("click", choose);
    row.addEventListener("keydown", onEnter(choose));
    return row;
  });
  if (rows.length === 0) rows.push(el("li", { className: "empty", text: "Aucun autre appareil sur ce compte." }));
  $("#picker-devices").replaceChildren(...rows);
  $("#picker").hidden = false;
  const first = $("#picker-devices .device");
  if (first) first.focus();
}

export function cancelPicker() {
  $("#picker").hidden = true;
  settleFocus();
  invoke("clear_pending_send").catch(() => {});
}

export function openSendText() {
  const targets = others();
  if (targets.length === 0) {
    message("Aucun autre appareil sur ce compte.");
    return;
  }
  const area = el("textarea", { placeholder: "Texte ou lien à envoyer…" });
  const target = el("select", {}, ...targets.map((d, i) => el("option", { value: d.id, text: d.label, selected: i === 0 })));
  const error = errorParagraph();
  const submit = async () => {
    error.textContent = "";
    try {
      await invoke("send_text", { deviceId: target.value, text: area.value });
      closeSheet();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  area.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.ctrlKey) {
      event.preventDefault();
      submit();
    }
  });
  openSheet("Envoyer un texte", [
    area,
    el("label", { className: "setting" }, el("span", { className: "label", text: "À " }), target),
    el("p", {
      className: "hint",
      text: "L'appareil le reçoit dans ses notifications, prêt à copier ou à ouvrir. Ctrl+Entrée pour envoyer.",
    }),
    error,
  ], [button("Envoyer", "primary", submit)]);
  area.focus();
  try {
    navigator.clipboard.readText().then((text) => {
      if (area.value === "" && text) {
        area.value = text;
        area.select();
      }
    }).catch(() => {});
  } catch (_) {
    // No clipboard access: the field simply stays empty.
  }
}
