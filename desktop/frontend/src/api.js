// The one way into the program. A bound method is called by name with an array of JSON
// arguments and answers its JSON value, or fails with the program's error text; window events
// arrive through `window.__vuskEmit(name, payload)`, which the window calls. No other file
// touches the bridge, so a test can put a scripted transport in its place.
import { programMessage, t } from "./labels.js";

function windowTransport() {
  const listeners = new Map();
  window.__vuskEmit = (name, payload) => {
    for (const fn of listeners.get(name) || []) fn(payload);
  };
  return {
    async call(method, args) {
      const handler = window.webkit?.messageHandlers?.vusk;
      if (!handler) throw new Error("bridge: the page runs outside the program's window");
      let reply;
      try {
        reply = JSON.parse(await handler.postMessage(JSON.stringify({ method, args })));
      } catch {
        throw new Error(t("replyUnknown"));
      }
      if (!reply || typeof reply !== "object") throw new Error(t("replyUnknown"));
      if (!reply.ok) throw new Error(String(reply.error));
      return reply.value;
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
  };
}

const transport = window.__VUSK_TEST_TRANSPORT__ || windowTransport();

// Resolves with the method's answer; rejects with an Error whose message is the program's text as
// the lawyer reads it (programMessage) and whose `raw` is the text itself, for the page's checks.
export async function call(method, ...args) {
  try {
    return await transport.call(method, args);
  } catch (err) {
    const raw = err instanceof Error ? err.message : String(err);
    const shown = new Error(programMessage(raw));
    shown.raw = raw;
    throw shown;
  }
}

// One listener's fault must not stop the others or the window's event queue.
export function on(name, fn) {
  transport.on(name, (payload) => {
    try {
      fn(payload);
    } catch (err) {
      console.error(`event ${name}:`, err);
    }
  });
}
