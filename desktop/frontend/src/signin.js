// Sign-in. At start the keychain's token is restored and handed back to the program; without
// one the lawyer signs in with the identity service and the program gets the new token.
//
// The identity service's login route is an assumption of this page: POST {base}/api/auth/login
// with the JSON body {"account": …, "password": …}; a 2xx reply carries {"token": "…"}, any
// other reply may carry {"message": "…"} (or "error") saying why. {base} is
// window.__VUSK_AUTH_URL__ when the program set it, else the built-in address; the program
// checks the token against {base}/api/auth/me.
import * as api from "./api.js";
import { h, plain } from "./dom.js";
import { t } from "./labels.js";

const builtInAuthAddress = "https://auth.halvane.com";
const maxReplyBytes = 64 * 1024;
const maxServiceWords = 200;

// The password leaves only over HTTPS, or plain HTTP to this machine, as the program's own
// token check demands of the same address.
function authBase() {
  const value = typeof window.__VUSK_AUTH_URL__ === "string" ? window.__VUSK_AUTH_URL__.trim() : "";
  let url;
  try {
    url = new URL(value || builtInAuthAddress);
  } catch {
    throw new Error(t("authAddressInvalid"));
  }
  const loopback = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(url.hostname);
  if (!(url.protocol === "https:" || (url.protocol === "http:" && loopback)) || url.username || url.password) {
    throw new Error(t("authNeedsHttps"));
  }
  return (url.origin + url.pathname).replace(/\/+$/, "");
}

// The signed-in token the page hands the program, for the page's own requests to the makers'
// collaboration service (on the identity service's address); empty when signed out.
let token = "";
export function sessionToken() {
  return token;
}
export function serviceBase() {
  return authBase();
}

// The reply's first `cap` bytes as text; the rest is never read.
export async function readCapped(reply, cap) {
  if (!reply.body) return "";
  const reader = reply.body.getReader();
  const chunks = [];
  let size = 0;
  try {
    while (size < cap) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.length;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  const all = new Uint8Array(Math.min(size, cap));
  let at = 0;
  for (const c of chunks) {
    const part = c.subarray(0, all.length - at);
    all.set(part, at);
    at += part.length;
  }
  return new TextDecoder().decode(all);
}

function refusalReason(status) {
  if (status === 401 || status === 403) return t("loginWrongPassword");
  if (status === 429) return t("loginTooMany");
  if (status >= 500) return t("loginServiceDown");
  return t("loginRefused");
}

// Returns true when a stored sign-in was restored and accepted.
export async function restoreSignIn() {
  const stored = await api.call("RestoreGatewayToken");
  if (typeof stored !== "string" || stored === "") return false;
  await api.call("SyncGatewayToken", stored);
  token = stored;
  return true;
}

async function login(account, password) {
  const base = authBase();
  let reply;
  try {
    reply = await fetch(`${base}/api/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ account, password }),
      credentials: "omit",
      signal: AbortSignal.timeout(20000),
    });
  } catch {
    throw new Error(t("signInUnreachable"));
  }
  let body = {};
  try {
    body = JSON.parse(await readCapped(reply, maxReplyBytes));
  } catch {
    body = {};
  }
  if (!reply.ok) {
    // The service's own words, when it gave any, follow the page's Chinese reason.
    const why = typeof body?.message === "string" ? body.message : typeof body?.error === "string" ? body.error : "";
    const lead = refusalReason(reply.status);
    const said = plain(why).slice(0, maxServiceWords);
    throw new Error(said && said !== lead ? t("serviceSaid", lead, said) : lead);
  }
  if (typeof body?.token !== "string" || body.token === "") throw new Error(t("signInNoToken"));
  return body.token;
}

export function signInScreen(onSignedIn, message = "") {
  const account = h("input", { name: "account", autocomplete: "username", required: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const status = h("p", { class: "form-error", role: "alert" }, message);
  const button = h("button", { type: "submit", class: "primary" }, t("signIn"));
  const form = h("form", { class: "signin", novalidate: true },
    h("h2", {}, t("signInTitle")),
    h("p", { class: "muted" }, t("signInHint")),
    h("label", {}, h("span", {}, t("account")), account),
    h("label", {}, h("span", {}, t("password")), password),
    status, button);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (!account.value.trim() || !password.value) {
      status.textContent = t("fieldsRequired");
      return;
    }
    button.disabled = true;
    status.textContent = t("signingIn");
    try {
      const fresh = await login(account.value.trim(), password.value);
      await api.call("SyncGatewayToken", fresh);
      token = fresh;
      password.value = "";
      onSignedIn();
    } catch (err) {
      status.textContent = t("signInFailed", err.message);
    } finally {
      button.disabled = false;
    }
  });
  return h("div", { class: "signin-page" }, form);
}

export async function signOut() {
  token = "";
  await api.call("SyncGatewayToken", "");
}
