// A minimal manual clock for modules that take their timer functions as a parameter.
export function fakeTimers(start = 0) {
  let now = start;
  let seq = 0;
  const pending = new Map();
  const clock = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++seq;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    setInterval(fn, ms) {
      const id = ++seq;
      const again = () => {
        pending.set(id, { at: now + ms, fn: again });
        fn();
      };
      pending.set(id, { at: now + ms, fn: again });
      return id;
    },
    clearInterval(id) {
      pending.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of pending) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        pending.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
  return clock;
}
