// Building the page's elements. Content coming from the native side or from the user is only
// ever set as text nodes or as attribute values, never parsed as markup.

export const $ = (selector) => document.querySelector(selector);

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    switch (key) {
      case "text": node.textContent = value; break;
      case "className": node.className = value; break;
      case "style": node.setAttribute("style", value); break;
      case "onclick": node.addEventListener("click", value); break;
      case "onkeydown": node.addEventListener("keydown", value); break;
      default:
        if (key in node) node[key] = value;
        else node.setAttribute(key, value);
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

export function button(text, className, onclick, title) {
  return el("button", { type: "button", text, className, onclick, title });
}

export function errorParagraph() {
  return el("p", { className: "error", role: "alert" });
}

// Enter in a dialog's field runs the dialog's action.
export function onEnter(action) {
  return (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      action();
    }
  };
}
