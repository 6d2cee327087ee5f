// Builds elements from text only: strings become text nodes, never markup, so untrusted names
// and answers cannot add elements or scripts.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "class") el.className = value;
    else if (key in el && typeof value !== "string") el[key] = value;
    else if (key === "title" || key === "aria-label") el.setAttribute(key, unbidi(String(value)));
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(unbidi(String(child))));
  }
  return el;
}

// Text with its bidirectional overrides and isolates dropped: a model's answer, a tool's file
// name or a case name can never show "<U+202E>fdp.exe" as "exe.pdf".
export function unbidi(text) {
  return text.replace(/[\u202a-\u202e\u2066-\u2069]/g, "");
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A name or title as a row shows it: bidirectional controls dropped (they would reorder the row,
// "<U+202E>exe.txt"), controls and line separators a space. Names stored before the program cleaned
// them at write are shown the same way.
export function plain(text) {
  return String(text ?? "")
    .replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, "")
    .replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, " ")
    .trim();
}
