// The Manage Clip editor's arithmetic: markers, time text, frame steps, the
// waveform window and its zoom. No drawing and no player here.

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 20;
export const SKIP_SECS = 10;
export const CLICK_SLOP_PX = 4;

const pad = (n, w) => String(n).padStart(w, "0");
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
// Nearest integer, halves going up.
const nearest = (v) => Math.floor(v + 0.5);

/** mm:ss.mmm, each part cut to a whole number; minutes are not capped. */
export function timeText(secs) {
  const s = Number.isFinite(secs) && secs > 0 ? secs : 0;
  // The small lift keeps 1.001 from printing as 1.000 through binary rounding.
  const ms = Math.floor(s * 1000 + 1e-6);
  return pad(Math.floor(ms / 60000), 2) + ":" + pad(Math.floor(ms / 1000) % 60, 2) + "." + pad(ms % 1000, 3);
}

/** The file the editor plays: the proxy when there is one, else the local file. */
export function mediaPath(item) {
  return item?.proxy_path || item?.local_path || null;
}

// Overrides: undefined = use the stored marker, null = cleared, a number = just set.
export function inPoint(item, override) {
  if (override === null) return 0;
  if (typeof override === "number") return override;
  return item?.in_marker_secs ?? 0;
}

export function outPoint(item, override) {
  if (override === null) return null;
  if (typeof override === "number") return override;
  return item?.out_marker_secs ?? null;
}

export function frameStep(item) {
  const num = item?.fps_num;
  const den = item?.fps_den;
  return num && den ? den / num : 1 / 30;
}

/** New position after a step, held within the clip. */
export function stepWithin(position, step, duration) {
  return clamp(position + step, 0, Math.max(0, duration));
}

/** Time under the pointer on a track, or null while the duration is unknown. */
export function trackTime(clientX, left, width, duration) {
  if (!(duration > 0) || !(width > 0)) return null;
  return clamp(((clientX - left) / width) * duration, 0, duration);
}

/** The in marker while its handle is dragged: kept a frame before the out marker. */
export function dragInTo(t, out, step, duration) {
  return out != null ? Math.min(t, out - step) : Math.min(t, duration);
}

/** The out marker while its handle is dragged: kept a frame after the in marker. */
export function dragOutTo(t, inP, step) {
  return Math.max(t, inP + step);
}

let placeholder = null;
/** A fixed stand-in waveform for audio clips whose peaks are not there yet. */
export function placeholderPeaks() {
  if (!placeholder) {
    placeholder = Array.from({ length: 200 }, (_, i) => 0.15 + 0.6 * Math.abs(Math.sin(0.31 * i + 1.7) * Math.cos(0.07 * i)));
  }
  return placeholder;
}

export function clipPeaks(item) {
  const p = item?.waveform_peaks;
  return Array.isArray(p) && p.length > 0 ? p : placeholderPeaks();
}

/** The part of the peaks on screen at a zoom factor, centred on a fraction of the clip. */
export function visibleWindow(n, zoom, centre) {
  const count = Math.max(1, Math.floor(n / zoom));
  const start = Math.max(0, Math.min(n - count, nearest(centre * n - count / 2)));
  return { start, count };
}

/** Index of the playing peak within the visible window, -1 without a duration. */
export function progressIndex(position, duration, n, start) {
  if (!(duration > 0)) return -1;
  return Math.floor((position / duration) * n) - start;
}

/** Fraction of the clip under a point f (0..1) of the waveform. */
export function fractionAt(n, start, count, f) {
  return (start + f * count) / n;
}

/**
 * One wheel step over the waveform at fraction f of its width: zoom in or out
 * by a fixed factor, keeping the point under the pointer where it is.
 */
export function zoomAt(n, zoom, centre, f, deltaY) {
  const { start, count } = visibleWindow(n, zoom, centre);
  const p = fractionAt(n, start, count, f);
  const z = clamp(zoom * (deltaY > 0 ? 0.8 : 1.25), ZOOM_MIN, ZOOM_MAX);
  const newCount = Math.max(1, Math.floor(n / z));
  const newStart = clamp(nearest(p * n - f * newCount), 0, n - newCount);
  return { zoom: z, centre: (newStart + newCount / 2) / n };
}

/**
 * The bars of a waveform drawn over a width: each bar the largest of its share
 * of the visible peaks, with the index (in the window) of its first peak.
 */
export function waveformBars(peaks, start, count, width) {
  const bars = Math.max(1, Math.min(count, Math.floor(width)));
  const out = [];
  for (let b = 0; b < bars; b++) {
    const from = Math.floor((b * count) / bars);
    const to = Math.max(from + 1, Math.floor(((b + 1) * count) / bars));
    let v = 0;
    for (let i = from; i < to; i++) v = Math.max(v, peaks[start + i] ?? 0);
    out.push({ first: from, value: v });
  }
  return out;
}

/** Keys typed into text fields belong to them; a range slider's keys still drive the editor. */
export function editorIgnoresKeyFrom(target) {
  if (!target || typeof target !== "object") return false;
  if (target.tagName === "TEXTAREA") return true;
  if (target.tagName === "INPUT") return String(target.type).toLowerCase() !== "range";
  return Boolean(target.isContentEditable);
}

/**
 * The clip the editor shows next. Unpinned it follows the Bay's item. Pinned,
 * it takes up a newer record of itself from the filmstrip (new markers, a new
 * thumbnail) only while that record plays the same file.
 */
export function followItem(shown, item, pinned, sceneItems) {
  if (!pinned) return item ?? null;
  if (!shown) return shown;
  const fresh = (sceneItems ?? []).find((c) => c.id === shown.id);
  if (fresh && fresh !== shown && mediaPath(fresh) === mediaPath(shown)) return fresh;
  return shown;
}
