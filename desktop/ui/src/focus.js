// Where the keyboard focus goes when what held it is hidden. An element inside a hidden
// screen, sheet or picker can keep the focus (WebKit keeps it, and goes on drawing frames for
// it while the window is focused); the focus goes instead to the layer shown on top: the
// picker, else the sheet, else the screen.

import { $ } from "./dom.js";

const FOCUSABLE = "button, input, select, textarea, [tabindex]";

function shown(node) {
  return Boolean(node) && node.isConnected && !node.closest("[hidden]") && node.getClientRects().length > 0;
}

function focusable(node) {
  return shown(node) && !node.disabled && node.tabIndex >= 0;
}

function firstFocusable(root) {
  return [...root.querySelectorAll(FOCUSABLE)].find(focusable) || null;
}

function topLayer() {
  for (const id of ["#picker", "#sheet", "#app", "#auth"]) {
    if (shown($(id))) return $(id);
  }
  return null;
}

// The element of a layer that takes the focus: the first target of the picker, the first
// control of the sheet, the first send button of the main screen, the first empty field of
// the sign-in form.
function entryPoint(layer) {
  switch (layer.id) {
    case "picker": return firstFocusable($("#picker-devices")) || $("#picker-cancel");
    case "sheet": return firstFocusable($("#sheet-body")) || firstFocusable($("#sheet-actions"));
    case "app": return $("#send-button");
    default: {
      const fields = [...$("#auth-form").elements].filter((f) => f.matches("input") && focusable(f));
      return fields.find((f) => f.value === "") || $("#auth-submit");
    }
  }
}

// Leaves the focus where it is when that is a shown element of the top layer; otherwise
// moves it to that layer's entry point.
export function settleFocus() {
  const layer = topLayer();
  if (!layer) return;
  const active = document.activeElement;
  if (active && active !== document.body && layer.contains(active) && shown(active)) return;
  const target = entryPoint(layer);
  if (target) target.focus();
}
