// Signing in (or registering first) from the sign-in screen, and signing out.

import { invoke } from "./native.js";
import { $ } from "./dom.js";
import { friendlyError } from "./format.js";
import { ask } from "./dialogs.js";
import { refresh } from "./screens.js";

let authMode = "login";

export function setAuthMode(mode) {
  authMode = mode;
  for (const tab of document.querySelectorAll(".tabs .tab")) {
    tab.classList.toggle("active", tab.dataset.mode === mode);
    tab.setAttribute("aria-selected", String(tab.dataset.mode === mode));
  }
  for (const field of document.querySelectorAll(".register-only")) field.hidden = mode !== "register";
  $("#auth-submit").textContent = mode === "register" ? "Créer le compte" : "Se connecter";
  $("#auth-error").textContent = "";
}

export async function submitAuth(event) {
  event.preventDefault();
  const form = $("#auth-form");
  const fields = form.elements;
  const error = $("#auth-error");
  const submit = $("#auth-submit");
  error.textContent = "";
  submit.disabled = true;
  const server = fields.server.value;
  const email = fields.email.value;
  const password = fields.password.value;
  try {
    if (authMode === "register") {
      await invoke("register", {
        server, email, password,
        // Codes are written in capitals; one typed in lower case is the same code.
        inviteCode: fields.inviteCode.value.toUpperCase(),
        displayName: fields.displayName.value,
      });
    }
    await invoke("login", { server, email, password, deviceName: fields.deviceName.value });
    fields.password.value = "";
    await refresh();
  } catch (e) {
    error.textContent = friendlyError(e);
  } finally {
    submit.disabled = false;
  }
}

export async function logout() {
  if (!(await ask("Se déconnecter ? Cet appareil ne recevra plus de fichiers."))) return;
  try {
    await invoke("logout");
  } catch (_) {
    return;
  }
  await refresh();
}
