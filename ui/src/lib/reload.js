import { get } from "svelte/store";
import { mediaItems, scenes, activeSceneId, apiPort, allTags } from "./stores.js";
import { invoke as bridgeInvoke } from "./bridge.js";

/**
 * Wraps an async task so that requests arriving while it runs are folded into
 * one follow-up run. Every request resolves once a run that started after it
 * has finished, so a caller still sees the state its change produced.
 */
export function coalesce(task) {
  let inFlight = null;
  let followUp = null;
  const start = () => {
    inFlight = Promise.resolve()
      .then(task)
      .catch(() => {})
      .finally(() => {
        inFlight = null;
      });
    return inFlight;
  };
  return function request() {
    if (!inFlight) return start();
    if (!followUp) {
      followUp = inFlight.then(() => {
        followUp = null;
        return start();
      });
    }
    return followUp;
  };
}

/** Loads the whole library into the stores; a failed load leaves them as they are. */
export async function loadFullState(invoke = bridgeInvoke) {
  let full;
  try {
    full = await invoke("get_full_state");
  } catch (e) {
    console.error("[reload]", e);
    return;
  }
  mediaItems.set(keepUnchanged(get(mediaItems), full?.media ?? []));
  scenes.set(full?.scenes ?? []);
  activeSceneId.set(full?.active_scene_id ?? null);
  if (full?.api_port != null) apiPort.set(full.api_port);
  let tags;
  try {
    tags = await invoke("get_all_tags");
  } catch {
    tags = [];
  }
  allTags.set(Array.isArray(tags) ? tags : []);
}

/**
 * The page's reload. Downloads emit "media-updated" for every progress step and
 * each reload carries every clip's peaks, so reloads are coalesced rather than
 * queued one per event.
 */
export const reload = coalesce(() => loadFullState());

/**
 * Keeps the previous object of every clip whose record did not change, so
 * that a reload after one clip's update leaves the other cards untouched; a
 * changed clip keeps its previous peaks list when the peaks are the same, so
 * that download progress does not redraw its waveform.
 */
export function keepUnchanged(previous, next) {
  if (!Array.isArray(previous) || previous.length === 0) return next;
  const old = new Map(previous.map((m) => [m.id, m]));
  return next.map((m) => {
    const p = old.get(m.id);
    if (!p) return m;
    if (sameRecord(p, m)) return p;
    if (p.waveform_peaks !== m.waveform_peaks && samePeaks(p.waveform_peaks, m.waveform_peaks)) {
      return { ...m, waveform_peaks: p.waveform_peaks };
    }
    return m;
  });
}

function sameValue(x, y) {
  if (x === y) return true;
  if (!Array.isArray(x) || !Array.isArray(y) || x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

// The peak lists (thousands of numbers a clip) get a loop of their own: one loop
// shared with the tag lists reads every element the slow, generic way, which
// made a reload of a thousand clips spend 150 ms here rather than a few.
function samePeaks(x, y) {
  if (x === y) return true;
  if (!Array.isArray(x) || !Array.isArray(y) || x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

function sameRecord(a, b) {
  for (const k in b) if (!(k === "waveform_peaks" ? samePeaks(a[k], b[k]) : sameValue(a[k], b[k]))) return false;
  for (const k in a) if (!(k in b)) return false;
  return true;
}
