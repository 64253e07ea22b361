// The menu, and the account's own dialogs it opens (name, deletion).

import { invoke } from "./native.js";
import { $, el, button, errorParagraph, onEnter } from "./dom.js";
import { friendlyError } from "./format.js";
import { message, openSheet, closeSheet } from "./dialogs.js";
import { refresh } from "./screens.js";
import { openShareDevices, openRedeem, openShares } from "./sharing.js";

async function openDisplayName() {
  let account;
  try {
    account = await invoke("get_account");
  } catch (e) {
    await message(friendlyError(e));
    return;
  }
  const input = el("input", { type: "text", value: account.displayName, maxLength: 50 });
  const error = errorParagraph();
  const save = async () => {
    error.textContent = "";
    try {
      await invoke("set_display_name", { name: input.value });
      closeSheet();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  input.addEventListener("keydown", onEnter(save));
  openSheet("Mon nom", [
    el("p", {
      className: "hint",
      text: `Nom affiché aux personnes avec qui vous partagez (ex. « Fold6 de ${account.displayName} »). Compte : ${account.email}`,
    }),
    input,
    error,
  ], [button("Enregistrer", "primary", save)]);
  input.focus();
}

function openDeleteAccount() {
  const input = el("input", { type: "password", placeholder: "Mot de passe" });
  const error = errorParagraph();
  const remove = async () => {
    error.textContent = "";
    try {
      await invoke("delete_account", { password: input.value });
      closeSheet();
      await refresh();
    } catch (e) {
      error.textContent = friendlyError(e);
    }
  };
  input.addEventListener("keydown", onEnter(remove));
  openSheet("Supprimer mon compte", [
    el("p", {
      className: "hint",
      text: "Votre compte, tous vos appareils, vos partages et l'historique de vos transferts seront effacés. " +
        "Les fichiers déjà reçus restent sur vos appareils. Cette action est définitive.",
    }),
    input,
    error,
  ], [button("Supprimer définitivement", "primary danger-bg", remove)]);
  input.focus();
}

const MENU = [
  ["Partager mes appareils…", openShareDevices],
  ["Ajouter avec un code…", openRedeem],
  ["Gérer les partages…", openShares],
  ["Mon nom…", openDisplayName],
  ["Supprimer mon compte…", openDeleteAccount],
];

export function fillMenu() {
  const menu = $("#menu");
  menu.replaceChildren(...MENU.map(([text, open]) => el("button", {
    type: "button",
    role: "menuitem",
    text,
    onclick: (event) => {
      event.stopPropagation();
      menu.hidden = true;
      // The entry is hidden with the menu; until its dialog opens (some ask the native side
      // first, and may only show a message) the focus waits on the menu's button.
      $("#menu-button").focus();
      open();
    },
  })));
}
