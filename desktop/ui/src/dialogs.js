// Telling and asking the user. Message boxes and questions use the web view's own dialogs;
// awaiting their answer lets a host that answers asynchronously work as well as one that
// answers at once. The sheet is the page's one generic dialog, filled anew by each use.

import { $, button } from "./dom.js";
import { settleFocus } from "./focus.js";

export async function message(text) {
  await window.alert(text);
}

export async function ask(question) {
  return Boolean(await window.confirm(question));
}

export async function askText(question, value) {
  const answer = await window.prompt(question, value);
  return answer === null || answer === undefined ? null : String(answer);
}

export function copyText(text) {
  try {
    return navigator.clipboard.writeText(text).catch(() => {});
  } catch (_) {
    return Promise.resolve();
  }
}

// How long a "Copier" button reads "Copié" after a copy.
const COPIED_MS = 2000;

// A "Copier" button for the text that textOf() gives when it is clicked.
export function copyButton(textOf) {
  let timer = 0;
  const copy = button("Copier", "ghost small", async () => {
    await copyText(textOf());
    copy.textContent = "Copié";
    clearTimeout(timer);
    timer = setTimeout(() => { copy.textContent = "Copier"; }, COPIED_MS);
  });
  return copy;
}

export function openSheet(title, body, actions) {
  $("#sheet-title").textContent = title;
  $("#sheet-body").replaceChildren(...body.filter(Boolean));
  $("#sheet-actions").replaceChildren(...actions, button("Fermer", "ghost", closeSheet));
  $("#sheet").hidden = false;
  settleFocus();
}

export function closeSheet() {
  $("#sheet").hidden = true;
  settleFocus();
}
