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

// The View screen's loads of the preview player go out one after the other, each once the one
// before has been answered: the backend runs commands side by side, and a stop sent as the screen
// closes must not overtake the load of the next opening (nor a load for the clip before the clip
// now on air).
let previewLoads = Promise.resolve();

/** Sends load_preview {id} after every earlier one has been answered; resolves with its answer. */
export function loadPreview(invoke, id) {
  const next = previewLoads.catch(() => {}).then(() => invoke("load_preview", { id }));
  previewLoads = next;
  return next;
}
