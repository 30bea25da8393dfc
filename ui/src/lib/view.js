// Values and key actions of the View screen, kept free of drawing.

export function viewValues(item, position) {
  const duration = item?.duration_secs ?? null;
  const hasDuration = duration != null && duration > 0;
  const pct = (v) => (hasDuration && v != null && v !== 0 ? (v / duration) * 100 : null);
  return {
    name: item?.name ?? "",
    duration,
    progressPct: hasDuration ? Math.min(100, Math.max(0, (position / duration) * 100)) : 0,
    inPct: pct(item?.in_marker_secs),
    outPct: pct(item?.out_marker_secs),
  };
}

/** Seek target for a click on the track, or null while the duration is unknown. */
export function seekFromTrack(clientX, left, width, duration) {
  if (duration == null || !(duration > 0) || !(width > 0)) return null;
  const frac = Math.min(1, Math.max(0, (clientX - left) / width));
  return frac * duration;
}

const HELD_KEY_WORK = {
  i: "the in marker was not set",
  o: "the out marker was not set",
  r: "the thumbnail was not reset",
};

/** Keys that act on the clip the preview player holds. */
export const isHeldClipKey = (key) => Object.hasOwn(HELD_KEY_WORK, key);

/**
 * Why i, o or r cannot act now, or null when they can: they act only while
 * the preview player holds the clip on air (heldId, the player's answer), and
 * the marker keys need the player's position.
 */
export function heldKeyRefusal(key, { clipId = null, heldId = null, position = null } = {}) {
  const work = HELD_KEY_WORK[key];
  if (!work) return null;
  if (!clipId) return `No clip on air: ${work}.`;
  if (heldId !== clipId) return `The preview does not hold the clip on air: ${work}.`;
  if (key !== "r" && (typeof position !== "number" || !Number.isFinite(position)))
    return `The preview has no position yet: ${work}.`;
  return null;
}

/**
 * The command a key sends on the View screen, as {cmd, args}, or null. Marker
 * and thumbnail keys need a clip: without one they would only send a call the
 * backend refuses.
 */
export function viewKeyAction(key, { position = 0, clipId = null, modified = false } = {}) {
  // Ctrl/Alt/Meta combinations belong to the web view (Ctrl+R, Ctrl+O, ...).
  if (modified) return null;
  switch (key) {
    case "i":
      return clipId ? { cmd: "set_in_marker", args: { id: clipId, secs: position } } : null;
    case "o":
      return clipId ? { cmd: "set_out_marker", args: { id: clipId, secs: position } } : null;
    case "r":
      return clipId ? { cmd: "reset_thumbnail", args: { id: clipId } } : null;
    case " ":
      return { cmd: "pause_media", args: {} };
    case "ArrowRight":
      return { cmd: "seek_media", args: { secs: position + 10 } };
    case "ArrowLeft":
      return { cmd: "seek_media", args: { secs: Math.max(0, position - 10) } };
    default:
      return null;
  }
}

/**
 * Where the outputs are in the video on air, as the model knows it (seconds in its file), for
 * the preview to start there: null when the model has no start stamp. A looping clip past its
 * end is wrapped back into its in..end span; any other is held at its end.
 */
export function onAirPosition(st, item, now) {
  if (st?.currentMediaId == null) return null;
  let secs;
  if (st.videoPaused) secs = st.videoPausedAt ?? 0;
  else if (st.videoStartedAt != null) secs = (now - st.videoStartedAt) / 1000;
  else return null;
  const start = item?.in_marker_secs ?? 0;
  const out = item?.out_marker_secs;
  const end = out != null && out > start ? out : (item?.duration_secs ?? null);
  if (end != null && end > 0 && secs >= end) secs = item?.loop_mode && end > start ? start + ((secs - start) % (end - start)) : end;
  return Math.max(0, Math.round(secs * 1000) / 1000);
}

// The View screen's loads of the preview player go out one after the other, each once the one
// before has been answered: the backend runs commands side by side, and a stop sent as the screen
// closes must not overtake the load of the next opening (nor a load for the clip before the clip
// now on air). A load still waiting its turn is replaced by a newer one: a scrub on the Bay moves
// the outputs many times a second, and only where they are last matters.
let previewLoads = Promise.resolve();
let waiting = null;

/**
 * Sends load_preview {id, startSecs} after every earlier one has been answered; resolves with
 * its answer (or, when a newer load took its place while it waited, with that one's).
 */
export function loadPreview(invoke, id, startSecs = null) {
  const args = id != null && startSecs != null ? { id, startSecs } : { id };
  if (waiting) {
    waiting.args = args;
    return waiting.answer;
  }
  const load = { args };
  waiting = load;
  load.answer = previewLoads
    .catch(() => {})
    .then(() => {
      if (waiting === load) waiting = null;
      return invoke("load_preview", load.args);
    });
  previewLoads = load.answer;
  return load.answer;
}
