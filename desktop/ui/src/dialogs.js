// Telling and asking the user. Message boxes and questions use the web view's own dialogs;
// awaiting their answer lets a host that answers asynchronously work as well as one that
// answers at once. The sheet is the page's one generic dialog, filled anew by each use.

import { $, button } from "./dom.js";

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

export function openSheet(title, body, actions) {
  $("#sheet-title").textContent = title;
  $("#sheet-body").replaceChildren(...body.filter(Boolean));
  $("#sheet-actions").replaceChildren(...actions, button("Fermer", "ghost", closeSheet));
  $("#sheet").hidden = false;
}

export function closeSheet() {
  $("#sheet").hidden = true;
}
