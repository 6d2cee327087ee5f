// The first line of a case analysis request: it names the analysis and the digest of the frozen
// materials. The case page writes it; the conversation reads it to offer the answer back for 核验.
export function markerLine(mode, digest) {
  return `<!-- halvane-case-analysis mode=${mode} snapshot=${digest} -->`;
}

// The analysis a request asks for, read from its marker line; "" for any other text.
export function analysisModeOf(text) {
  const m = /^<!-- halvane-case-analysis mode=([a-z-]+) snapshot=[a-f0-9]{64} -->/.exec(String(text ?? ""));
  return m ? m[1] : "";
}

// The marker never shows: an answer, a request and the text handed to 核验 are drawn without
// it. While an answer streams, a first line that is still becoming the marker is held back too.
const markerStart = "<!-- halvane-case-analysis ";
const markerLinePattern = /^[ \t]*<!-- halvane-case-analysis mode=[a-z-]+ snapshot=[a-f0-9]{64} -->[ \t]*(?:\r?\n|$)/;

// { marker, rest }: the marker line (without its line end) and the text after it; no marker: "" and the text.
export function splitMarker(text) {
  const s = String(text ?? "");
  const m = markerLinePattern.exec(s);
  return m ? { marker: m[0].trim(), rest: s.slice(m[0].length) } : { marker: "", rest: s };
}

export function withoutMarker(text) {
  const { marker, rest } = splitMarker(text);
  if (marker) return rest;
  const lead = rest.trimStart();
  const becoming = lead !== "" && (markerStart.startsWith(lead) || (lead.startsWith(markerStart) && !lead.includes("\n")));
  return becoming ? "" : rest;
}

// How many frozen materials a request lists ("- M001 | 名称 | SHA256 …").
export function analysisSourceCount(text) {
  return (String(text ?? "").match(/^- \S+ \| .* \| SHA256 [a-f0-9]{64}$/gm) || []).length;
}
