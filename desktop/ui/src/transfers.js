// The transfer list: every entry of the history as the native side reports it, with the rate
// of the active ones measured here. A "history" event redraws its own row only (progress
// comes several times a second per transfer); the whole list is drawn again only when the
// whole history is read again.

import { invoke } from "./native.js";
import { snapshot } from "./state.js";
import { $, el, button } from "./dom.js";
import { friendlyError, human, duration, isWebLink } from "./format.js";
import { message, copyButton } from "./dialogs.js";

let history = new Map();
// The drawn row of each entry, so that an event redraws its own row only.
const rows = new Map();
const rates = new Map();

const MODE_LABEL = new Map([["direct", "LAN"], ["relay", "Relais"]]);

// A speed is shown only while the count moves: after this long without progress it goes.
const STALLED_MS = 2000;
// A text can be up to 1 MiB; its row shows the beginning only ("Copier" copies it whole).
const PREVIEW_CHARS = 2000;

function trackRate(entry) {
  if (entry.status !== "active") {
    const gone = rates.get(entry.id);
    if (gone) clearTimeout(gone.timer);
    rates.delete(entry.id);
    return;
  }
  const now = performance.now();
  const record = rates.get(entry.id);
  if (!record || entry.bytes < record.bytes) {
    if (record) clearTimeout(record.timer);
    rates.set(entry.id, { t: now, bytes: entry.bytes, rate: 0, seen: entry.bytes, movedAt: now, timer: 0 });
    return;
  }
  if (entry.bytes > record.seen) {
    record.seen = entry.bytes;
    record.movedAt = now;
  }
  const dt = (now - record.t) / 1000;
  if (dt < 0.2) return;
  const instant = (entry.bytes - record.bytes) / dt;
  record.rate = record.rate === 0 ? instant : record.rate * 0.7 + instant * 0.3;
  record.t = now;
  record.bytes = entry.bytes;
}

// The speed of an active entry while its count has moved in the last STALLED_MS, else 0. A
// shown speed is looked at again when that time runs out, in case no event comes.
function liveRate(entry) {
  const record = rates.get(entry.id);
  if (!record || record.rate <= 0) return 0;
  const left = record.movedAt + STALLED_MS - performance.now();
  if (left <= 0) return 0;
  clearTimeout(record.timer);
  record.timer = setTimeout(() => {
    const current = history.get(entry.id);
    if (current && current.status === "active") redrawRow(current);
  }, left + 20);
  return record.rate;
}

// The whole list anew, as get_state gives it.
export function loadHistory(entries) {
  history = new Map();
  for (const entry of entries) history.set(entry.id, entry);
}

export function onHistory(entry) {
  trackRate(entry);
  const known = history.has(entry.id);
  if (known) {
    history.set(entry.id, entry);
  } else {
    history = new Map([[entry.id, entry], ...history]);
  }
  if (!snapshot || !snapshot.loggedIn) return;
  if (known && rows.has(entry.id)) {
    redrawRow(entry);
  } else if (!known) {
    const row = transferRow(entry);
    rows.set(entry.id, row);
    $("#history").prepend(row);
    $("#history-empty").hidden = true;
  } else {
    renderHistory();
  }
}

// One row replaced by its entry's new drawing; a button of it that had the focus keeps it.
function redrawRow(entry) {
  const old = rows.get(entry.id);
  if (!old) return;
  const row = transferRow(entry);
  const focused = old.contains(document.activeElement)
    ? [...old.querySelectorAll("button")].indexOf(document.activeElement) : -1;
  old.replaceWith(row);
  rows.set(entry.id, row);
  if (focused >= 0) {
    const again = row.querySelectorAll("button")[focused];
    if (again) again.focus();
  }
}

function previewOf(text) {
  if (text.length <= PREVIEW_CHARS) return text;
  let cut = PREVIEW_CHARS;
  // Never between the two halves of a character outside the basic plane.
  const last = text.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return `${text.slice(0, cut)}…`;
}

function percentOf(entry) {
  if (entry.size === 0) return 100;
  return Math.min(100, Math.round((entry.bytes / entry.size) * 100));
}

function statusChip(entry) {
  switch (entry.status) {
    case "awaiting": return el("span", { className: "chip wait", text: "En attente de votre accord" });
    case "declined": return el("span", { className: "chip", text: "Refusé" });
    case "pending": return el("span", { className: "chip", text: "En attente" });
    case "active": return el("span", { className: "chip", text: `${percentOf(entry)} %` });
    case "done": return el("span", { className: "chip ok", text: entry.direction === "in" ? "Reçu" : "Envoyé" });
    case "failed": return el("span", { className: "chip fail", text: "Échec" });
    default: return el("span", { className: "chip", text: String(entry.status) });
  }
}

async function respond(transferId, accept) {
  try {
    await invoke("respond_transfer", { transferId, accept });
  } catch (e) {
    await message(friendlyError(e));
  }
}

function transferRow(entry) {
  const isText = typeof entry.text === "string" && entry.text !== "";
  const incoming = entry.direction === "in";

  const side = el("div", { className: "side" });
  if (entry.status === "awaiting" && entry.transferId) {
    side.append(
      button("Accepter", "primary small", () => respond(entry.transferId, true)),
      button("Refuser", "ghost small", () => respond(entry.transferId, false)));
  }
  if (incoming && entry.status === "done" && entry.path) {
    side.append(button("Afficher", "ghost small", () => {
      invoke("reveal", { path: entry.path }).catch(() => {});
    }));
  }
  if (isText) {
    side.append(copyButton(() => entry.text));
    if (isWebLink(entry.text)) {
      side.append(button("Ouvrir", "primary small", async () => {
        try {
          await invoke("open_link", { url: entry.text });
        } catch (e) {
          await message(String(e));
        }
      }));
    }
  }

  const sub = el("div", { className: "sub" },
    el("span", { text: `${incoming ? "de" : "vers"} ${entry.deviceName}` }),
    el("span", { text: human(entry.size) }),
    entry.mode ? el("span", { className: "chip", text: MODE_LABEL.get(entry.mode) || String(entry.mode) }) : null,
    statusChip(entry));
  const rate = entry.status === "active" ? liveRate(entry) : 0;
  if (rate > 0) {
    const remaining = duration((entry.size - entry.bytes) / rate);
    sub.append(el("span", { className: "rate", text: `${human(Math.round(rate))}/s · ${remaining} restant` }));
  }
  if (entry.error) sub.append(el("span", { className: "err", text: entry.error, title: entry.error }));

  let title = entry.name;
  if (isText) title = incoming ? "Texte reçu" : "Texte envoyé";

  const row = el("li", { className: "transfer" },
    el("span", { className: "dir", text: isText ? "✉" : incoming ? "↓" : "↑" }),
    el("div", { className: "title", text: title, title: entry.name }),
    side,
    sub);
  if (isText && entry.status === "done") row.append(el("div", { className: "text-preview", text: previewOf(entry.text) }));
  if (entry.status === "active" && !isText) {
    row.append(el("div", { className: "bar" }, el("i", { style: `width: ${percentOf(entry)}%` })));
  }
  row.dataset.id = entry.id;
  return row;
}

export function renderHistory() {
  rows.clear();
  for (const entry of history.values()) rows.set(entry.id, transferRow(entry));
  $("#history").replaceChildren(...rows.values());
  $("#history-empty").hidden = rows.size > 0;
}
