// Values, waveform bars and pointer gestures of a clip card, kept free of drawing.
import { isAudio, outPoint } from "./playback.js";

export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP_PX = 10;
export const GESTURE_THRESHOLD_PX = 6;
export const CLICK_CATCH_MS = 700;
export const FLASH_CLIP_SECS = 1;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** What the card works out of its clip and its play progress. */
export function cardValues(item, playProgress) {
  const inPoint = item.in_marker_secs ?? 0;
  const rawDuration = item.duration_secs ?? null;
  const duration = rawDuration ? rawDuration : null;
  const endPoint = outPoint(item) ?? duration;
  const position = playProgress != null && duration != null ? playProgress * duration : null;
  const playable = duration != null ? Math.max(0, endPoint - inPoint) : null;
  let barFraction = playProgress;
  if (position != null && playable) barFraction = clamp((position - inPoint) / playable, 0, 1);
  return {
    inPoint,
    duration,
    endPoint,
    inPct: duration != null ? (inPoint / duration) * 100 : 0,
    outPct: duration != null && item.out_marker_secs != null ? (item.out_marker_secs / duration) * 100 : 100,
    position,
    barFraction,
    remaining: position != null && endPoint != null ? Math.max(0, endPoint - position) : null,
    audio: isAudio(item),
    // A duration of 0 still makes a flash clip.
    flashClip: rawDuration != null && rawDuration < FLASH_CLIP_SECS,
  };
}

let madeUp = null;
/** Stand-in peaks for a clip whose waveform is not known yet. */
export function placeholderPeaks() {
  if (!madeUp) {
    madeUp = Array.from({ length: 200 }, (_, i) => 0.15 + 0.6 * Math.abs(Math.sin(0.31 * i + 1.7) * Math.cos(0.07 * i)));
  }
  return madeUp;
}

export function progressIndex(peakCount, playProgress, flash) {
  if (flash) return peakCount;
  if (playProgress != null) return Math.floor(playProgress * peakCount);
  return -1;
}

/**
 * The bars of a waveform W px wide and H px high: each bar is the largest of
 * its share of the peaks; bars up to the progress index count as played.
 */
export function waveformBars(peaks, width, height, progress) {
  const n = peaks.length;
  const bars = Math.max(1, Math.min(n, Math.floor(width)));
  const per = n / bars;
  const pitch = width / bars;
  const out = [];
  for (let d = 0; d < bars; d++) {
    const from = Math.floor(d * per);
    let to = Math.min(n, Math.floor((d + 1) * per));
    if (to <= from) to = from + 1;
    let v = 0;
    for (let i = from; i < to && i < n; i++) if (peaks[i] > v) v = peaks[i];
    const h = Math.max(1, v * (height - 4));
    out.push({ x: d * pitch, y: (height - h) / 2, w: Math.max(1, pitch - 0.5), h, played: d * per <= progress });
  }
  return out;
}

export const isPrimaryPress = (e) => e.button === 0 && e.isPrimary !== false;

/**
 * Press, long press, scrub and volume drag on the picture area. `read()`
 * gives the card's current inputs; `view` tells the card what to show while a
 * gesture runs. `catchNextClick(ms)` swallows the click that follows a long press.
 */
export function createCardGestures({
  read,
  onPlay,
  onContextMenu,
  onCancelMenu = () => {},
  onScrub,
  onVolume,
  catchNextClick,
  onView = () => {},
  timers = globalThis,
}) {
  let longPress = null;
  let longPressFired = false;
  let pressPoint = null;
  // The press's own time (the event's stamp), and the click catcher a long press set.
  let pressedAt = null;
  let uncatch = null;
  // A late release already fired the clip: the click that may follow it fires nothing.
  let firedOnRelease = false;
  let track = null;
  let gestureHappened = false;
  const view = { mode: null, scrubPos: null, liveVolume: null };

  const disarm = () => {
    if (longPress != null) timers.clearTimeout(longPress);
    longPress = null;
  };
  const show = (patch) => {
    Object.assign(view, patch);
    onView({ ...view });
  };

  function down(e, rect) {
    const c = read();
    // Only the primary button fires: a right-press belongs to the context menu.
    if (c.instant && isPrimaryPress(e)) onPlay(c.id);
    disarm();
    longPressFired = false;
    firedOnRelease = false;
    pressedAt = typeof e.timeStamp === "number" ? e.timeStamp : null;
    if (!c.instant) {
      pressPoint = { clientX: e.clientX, clientY: e.clientY };
      const point = pressPoint;
      longPress = timers.setTimeout(() => {
        longPress = null;
        longPressFired = true;
        uncatch = catchNextClick(CLICK_CATCH_MS) ?? null;
        onContextMenu(read().item, point);
      }, LONG_PRESS_MS);
    }
    if (c.duration != null) {
      track = {
        x: e.clientX,
        y: e.clientY,
        rect,
        scrubStart: c.position ?? c.inPoint,
        volumeStart: c.volume,
      };
      show({ mode: null, scrubPos: null, liveVolume: null });
      return true;
    }
    return false;
  }

  function move(e) {
    if (longPress != null && pressPoint) {
      if (Math.abs(e.clientX - pressPoint.clientX) > LONG_PRESS_SLOP_PX || Math.abs(e.clientY - pressPoint.clientY) > LONG_PRESS_SLOP_PX) disarm();
    }
    if (!track) return;
    const c = read();
    const dx = e.clientX - track.x;
    const dy = e.clientY - track.y;
    if (view.mode == null) {
      if (c.isActive && Math.abs(dx) > GESTURE_THRESHOLD_PX) show({ mode: "scrub" });
      else if (Math.abs(dy) > GESTURE_THRESHOLD_PX) show({ mode: "volume" });
      else return;
      disarm();
    }
    gestureHappened = true;
    if (view.mode === "scrub") {
      const secs = clamp(track.scrubStart + (dx / (track.rect.width || 1)) * c.duration, 0, c.duration);
      show({ scrubPos: secs });
      onScrub(c.id, secs, false);
    } else {
      const vol = clamp(track.volumeStart - dy / (track.rect.height || 1), 0, 1);
      show({ liveVolume: vol });
      onVolume(c.id, vol);
    }
  }

  // The press is judged by the events' own times: on a busy page the release can reach it after
  // the timer ran, though the operator let go well before. Such a press was a click after all,
  // and fires here: the browser hit-tested the release while the menu still covered the card,
  // so its click lands on the menu's catcher, not on the card.
  function up(e) {
    const held = pressedAt != null && typeof e?.timeStamp === "number" ? e.timeStamp - pressedAt : null;
    if (longPressFired && held != null && held < LONG_PRESS_MS) {
      longPressFired = false;
      uncatch?.();
      const c = read();
      onCancelMenu(c.item);
      if (!gestureHappened && !c.instant) {
        firedOnRelease = true;
        onPlay(c.id);
      }
    }
    uncatch = null;
    disarm();
    if (track && view.mode === "scrub" && view.scrubPos != null) onScrub(read().id, view.scrubPos, true);
    const wasTracking = track != null;
    track = null;
    if (wasTracking || view.mode != null) show({ mode: null, scrubPos: null, liveVolume: null });
  }

  function click() {
    if (firedOnRelease) {
      firedOnRelease = false;
      return;
    }
    if (longPressFired) {
      longPressFired = false;
      return;
    }
    if (gestureHappened) {
      gestureHappened = false;
      return;
    }
    const c = read();
    if (!c.instant) onPlay(c.id);
  }

  return { down, move, up, click, destroy: disarm };
}
