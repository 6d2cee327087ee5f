// The lawyer queued something for the collaboration service: the cycle (collab_sync.js) runs soon
// instead of at its next tick. A module of its own, so that every screen that queues can say so
// without importing the cycle.
export const nudgeEvent = "collaboration:nudge";

export function nudgeCollaboration() {
  window.dispatchEvent(new Event(nudgeEvent));
}
