// A read that change events ask for: called while a read is under way, it asks for exactly one
// more read after that one, so a burst of events costs one extra read, never one per event.
export function coalescedRead(read) {
  let running = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await read();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
