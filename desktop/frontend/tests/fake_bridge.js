// A scripted stand-in for the window's bridge, installed before the page's own script runs.
// window.__FAKE__.replies maps a method to its answer; {"__error": text} makes it fail;
// {"__delayMs": n, "value": v} answers v after n ms; {"__sequence": [a, b, …]} answers a, then b,
// and so on (the last answer again once they are used up); a method without an entry fails as
// the program does for a method it lacks. Every call is kept in window.__calls, and
// window.__emit(name, payload) plays a window event.
(() => {
  const listeners = {};
  window.__calls = [];
  window.__VUSK_TEST_TRANSPORT__ = {
    call(method, args) {
      window.__calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
      const replies = (window.__FAKE__ && window.__FAKE__.replies) || {};
      if (!(method in replies)) return Promise.reject(new Error(`bridge: unknown method ${method}`));
      let reply = replies[method];
      if (reply && typeof reply === "object" && Array.isArray(reply.__sequence)) {
        const used = window.__calls.filter((c) => c.method === method).length - 1;
        reply = reply.__sequence[Math.min(used, reply.__sequence.length - 1)];
      }
      if (reply && typeof reply === "object" && "__error" in reply) return Promise.reject(new Error(reply.__error));
      if (reply && typeof reply === "object" && "__delayMs" in reply) {
        return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(JSON.stringify(reply.value))), reply.__delayMs));
      }
      return Promise.resolve(JSON.parse(JSON.stringify(reply)));
    },
    on(name, fn) {
      (listeners[name] = listeners[name] || []).push(fn);
    },
  };
  window.__emit = (name, payload) => (listeners[name] || []).forEach((fn) => fn(payload));
  window.__count = (method) => window.__calls.filter((c) => c.method === method).length;
  // What the console would show as an error: logged errors, uncaught exceptions and rejections.
  window.__consoleErrors = [];
  const logError = console.error.bind(console);
  console.error = (...args) => {
    window.__consoleErrors.push(args.map(String).join(" "));
    logError(...args);
  };
  window.addEventListener("error", (ev) => window.__consoleErrors.push(String(ev.message || ev.error)));
  window.addEventListener("unhandledrejection", (ev) => window.__consoleErrors.push("unhandled: " + String(ev.reason?.message ?? ev.reason)));
})();
