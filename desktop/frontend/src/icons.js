// Icons the page draws itself, as SVG in the text's colour: a pictograph from an emoji font
// (🗑) is a box on a machine without one, and the program brings none.
const ns = "http://www.w3.org/2000/svg";

function svg(...paths) {
  const el = document.createElementNS(ns, "svg");
  for (const [k, v] of Object.entries({ viewBox: "0 0 16 16", width: "14", height: "14", fill: "none",
    stroke: "currentColor", "stroke-width": "1.4", "stroke-linecap": "round", "stroke-linejoin": "round",
    "aria-hidden": "true", class: "svg-icon" })) el.setAttribute(k, v);
  for (const d of paths) {
    const p = document.createElementNS(ns, "path");
    p.setAttribute("d", d);
    el.append(p);
  }
  return el;
}

// A waste bin: lid with its handle, the can, two slats.
export function trashIcon() {
  return svg("M2.5 4h11", "M6 4V2.5h4V4", "M3.8 4l.8 9.5h6.8l.8-9.5", "M6.6 6.5v5", "M9.4 6.5v5");
}
