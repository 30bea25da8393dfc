// The delayed save of the Settings panel and the Endpoints editor: every
// change restarts one timer, and the save runs once the operator has stopped
// for a while. Nothing is scheduled before the panel has loaded what it shows,
// so a failed load can never write an empty form over the stored record.

export const SAVE_DELAY_MS = 600;
export const SAVED_SHOWN_MS = 2000;

/**
 * save: async function doing the write; its rejection text is handed to onError.
 * canSave: checked when the timer fires; false skips this save (the next change
 * schedules again).
 * onState: called with {saving, saved} after each change of either flag.
 */
export function createAutosave({
  save,
  canSave = () => true,
  onStart = () => {},
  onError = () => {},
  onState = () => {},
  timers = globalThis,
  delayMs = SAVE_DELAY_MS,
  savedMs = SAVED_SHOWN_MS,
}) {
  let ready = false;
  let timer = null;
  let savedTimer = null;
  const flags = { saving: false, saved: false };
  const set = (patch) => {
    Object.assign(flags, patch);
    onState({ ...flags });
  };

  // One save at a time: the backend applies each as it comes (a link setting reconfigures the
  // link), and two in flight could land in either order. A save asked for meanwhile runs once
  // the one under way has been answered, with the form as it is then: the last value wins.
  let inFlight = false;
  let again = false;

  async function fire() {
    timer = null;
    if (!canSave()) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    set({ saving: true });
    onStart();
    try {
      await save();
      if (savedTimer !== null) timers.clearTimeout(savedTimer);
      savedTimer = timers.setTimeout(() => {
        savedTimer = null;
        set({ saved: false });
      }, savedMs);
      set({ saving: false, saved: true });
    } catch (e) {
      set({ saving: false });
      onError(String(e?.message ?? e));
    } finally {
      inFlight = false;
    }
    if (again) {
      again = false;
      fire();
    }
  }

  return {
    /** Loading has finished; from now on changes save. */
    setReady() {
      ready = true;
    },
    get ready() {
      return ready;
    },
    /** A change: (re)start the delay (`ms`, else the usual one). Ignored before setReady. */
    schedule(ms = delayMs) {
      if (!ready) return;
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(fire, ms);
    },
    /** A save is waiting: on its timer, or behind the one under way. */
    get scheduled() {
      return timer !== null || again;
    },
    /** Saves now, in place of a scheduled save. */
    flush() {
      if (!ready) return;
      if (timer !== null) timers.clearTimeout(timer);
      fire();
    },
    /** Drops a scheduled save. */
    cancel() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}
