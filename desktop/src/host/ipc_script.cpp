/*
 * Builds the JavaScript that gives a page its invoke, listen and emit calls, by splicing one of
 * two transports into a shared core. The transport lands inside the core's function, so its send
 * can use the core's parse, stringify and deliver, while invoke can call send. What send resolves
 * to, a pair [ok, value], becomes a resolved or rejected promise in invoke, which listen and emit
 * also go through. Events travel the other way: deliver looks handlers up by id in the map that
 * listen fills. listen fills it before asking the host, so an event that overtakes the answer
 * still finds its handler.
 */
#include "host/ipc_script.hpp"

#include "host/bridge.hpp"

namespace quil::desktop {

namespace {

// The part both hosts share. TRANSPORT_SETUP defines `send(cmd, args)` returning a promise
// of [ok, value] and may call `deliver(text)` for events.
constexpr std::string_view kCore = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUIL__')) return;
  const parse = JSON.parse.bind(JSON);
  const stringify = JSON.stringify.bind(JSON);
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const toBytes = (v) => v instanceof ArrayBuffer ? new Uint8Array(v)
      : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  const handlers = new Map();
  let nextHandler = 1;

  function deliver(text) {
    const list = parse(text);
    for (const m of list) {
      for (const id of m.handlers) {
        const h = handlers.get(id);
        if (!h) continue;
        try { h({ event: m.event, id: m.id, payload: m.payload }); } catch (e) { console.error(e); }
      }
    }
  }

/*TRANSPORT*/

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return send(String(cmd), args).then((r) => {
      if (r[0]) return r[1];
      throw r[1];
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'handler must be a function';
    const id = nextHandler++;
    handlers.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => {
      if (handlers.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, emit }),
  });
  Object.defineProperty(window, '__QUIL__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__QUIL_IPC__', {
    value: Object.freeze({ deliver }), writable: false, configurable: false });
})();
)JS";

// A failure to serialise resolves to [false, text] instead of throwing, so that invoke stays the
// one place that rejects. Bytes are turned into characters in slices of 0x8000 (32768), because
// apply passes each byte as an argument and engines limit how many a call may take: 70000 bytes go
// as 32768, 32768 and 4464. The first letter of the reply decides the outcome and the rest is
// parsed as JSON, so "o[1]" gives [true, [1]].
constexpr std::string_view kWebKitTransport = R"JS(
  const channel = window.webkit.messageHandlers[HANDLER];
  const post = channel.postMessage.bind(channel);
  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function send(cmd, args) {
    let msg;
    try {
      msg = isBytes(args) ? { cmd, bytes: base64(toBytes(args)) } : { cmd, args: stringify(args) };
    } catch (e) {
      return Promise.resolve([false, String(e)]);
    }
    return post(msg).then((reply) => [reply[0] === 'o', parse(reply.slice(1))],
                          (e) => [false, String(e && e.message || e)]);
  }
  // Drops of files are the host's (it announces them as events): the page never navigates.
  window.addEventListener('dragover', (e) => e.preventDefault(), true);
  window.addEventListener('drop', (e) => e.preventDefault(), true);
)JS";

// The page token is made once per document and sent with the calls as well as with the event
// stream, which lets the host match the two. Only status 200 counts as success; with another
// status the parsed body becomes the error. The stream carries one message at a time while deliver
// expects an array, hence the added brackets: {"id":1} is handed on as [{"id":1}].
constexpr std::string_view kHttpTransport = R"JS(
  const secret = SECRET;
  const page = (crypto.randomUUID ? crypto.randomUUID()
      : String(Math.random()).slice(2) + String(Date.now()));
  const realFetch = window.fetch.bind(window);
  function send(cmd, args) {
    let body, type;
    try {
      if (isBytes(args)) { body = toBytes(args); type = 'application/octet-stream'; }
      else { body = stringify(args); type = 'application/json'; }
    } catch (e) {
      return Promise.resolve([false, String(e)]);
    }
    return realFetch('/__quil/invoke/' + encodeURIComponent(cmd), {
      method: 'POST', body, credentials: 'same-origin',
      headers: { 'Content-Type': type, 'X-Quil-Secret': secret, 'X-Quil-Page': page },
    }).then(async (r) => [r.status === 200, parse(await r.text())],
            (e) => [false, String(e && e.message || e)]);
  }
  const source = new EventSource('/__quil/events?page=' + encodeURIComponent(page) +
                                 '&secret=' + encodeURIComponent(secret));
  source.onmessage = (e) => deliver('[' + e.data + ']');
  window.addEventListener('dragover', (e) => e.preventDefault(), true);
  window.addEventListener('drop', (e) => e.preventDefault(), true);
)JS";

std::string with_transport(std::string_view transport) {
  std::string out(kCore);
  auto at = out.find("/*TRANSPORT*/");
  // The position is used unchecked, so the marker must stay in kCore: replace at npos throws
  // std::out_of_range.
  out.replace(at, std::string_view("/*TRANSPORT*/").size(), transport);
  return out;
}

// Replaces the first occurrence only, searching from the start of the whole script, so a token
// must not turn up earlier in the core's text. A script without the token is left as it is.
void replace_token(std::string& s, std::string_view token, const std::string& value) {
  auto at = s.find(token);
  if (at != std::string::npos) s.replace(at, token.size(), value);
}

}  // namespace

std::string ipc_script_webkit(std::string_view handler_name) {
  std::string s = with_transport(kWebKitTransport);
  // The token stands in the script without quotes, so the value has to bring its own, as a JSON
  // string literal.
  replace_token(s, "HANDLER", json_string(handler_name));
  return s;
}

std::string ipc_script_http(std::string_view secret) {
  std::string s = with_transport(kHttpTransport);
  // The literal becomes a constant local to the core's function, not a property of window.
  replace_token(s, "SECRET", json_string(secret));
  return s;
}

}  // namespace quil::desktop
