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
