// The update banner: an available version, the download's progress, the install.

import { invoke } from "./native.js";
import { snapshot } from "./state.js";
import { $ } from "./dom.js";

export function renderUpdate(info) {
  const banner = $("#update-banner");
  if (!info) {
    banner.hidden = true;
    return;
  }
  const current = snapshot ? snapshot.version : "?";
  $("#update-text").textContent = `Quillbarrow ${info.version} est disponible (vous avez la ${current}).`;
  banner.hidden = false;
}

export function showUpdateProgress(payload) {
  const [done, total] = Array.isArray(payload) ? payload : [0, null];
  $("#update-text").textContent = typeof total === "number" && total !== 0
    ? `Téléchargement de la mise à jour… ${Math.round((done / total) * 100)} %`
    : "Téléchargement de la mise à jour…";
}

export async function installUpdate() {
  const install = $("#update-install");
  install.disabled = true;
  try {
    await invoke("install_update");
  } catch (e) {
    $("#update-text").textContent = `La mise à jour a échoué : ${String(e)}`;
    install.disabled = false;
  }
}
