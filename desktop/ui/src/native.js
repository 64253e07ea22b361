// The page's only way to the native side: the global interface the host injects before any of
// the page's scripts run. Commands go through invoke, native events come through listen.

const NATIVE = window.__QUIL__;
export const invoke = (command, args) => NATIVE.core.invoke(command, args || {});
export const listen = (event, handler) => NATIVE.event.listen(event, handler);

// The window's drag-and-drop events, as the host names them.
export const DRAG_ENTER = "quil://drag-enter";
export const DRAG_LEAVE = "quil://drag-leave";
export const DRAG_DROP = "quil://drag-drop";
