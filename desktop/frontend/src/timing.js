// Timing marks for the benches that time what a lawyer feels through the real window (a new
// tab, a tab switch, an answer's first text, a search): only a program started to record them
// puts the flag in the page, and then each mark goes to it with the wall-clock time it was made
// (NotePageTiming). Otherwise a mark is one test of that flag.
import * as api from "./api.js";

const recording = window.__VUSK_TIMING__ === true;

export function mark(name) {
  if (!recording) return;
  api.call("NotePageTiming", name, performance.timeOrigin + performance.now()).catch(() => {});
}

// At the frame that shows what was just drawn.
export function markShown(name) {
  if (recording) requestAnimationFrame(() => mark(name));
}
