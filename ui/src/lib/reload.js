import { get } from "svelte/store";
import { mediaItems, scenes, activeSceneId, apiPort, allTags } from "./stores.js";
import { invoke as bridgeInvoke } from "./bridge.js";

/**
 * The page's reloads, run one at a time. A full reload replaces every store
 * from the backend; a clip's reload replaces that one clip's record. Requests
 * that arrive while a run is going fold into one follow-up run (downloads send
 * "media-updated" for every progress step), and each request resolves once a
 * run that started after it has finished, so a caller sees the state its change
 * produced. A failed load leaves the stores as they are.
 *
 * Peaks are most of the library's size and rarely change: the full reload asks
 * for each clip's peak revision in their place and fetches the values only for
 * clips whose revision the page has not seen, so that the stores end up just as
 * a reload with every peak would leave them.
 */
export function createReloader(invoke = bridgeInvoke) {
  const peaks = new Map(); // clip id -> { rev, list } as last fetched
  let wantFull = false;
  const wantClips = new Set();
  let waiting = [];
  let running = false;

  async function drain() {
    running = true;
    while (wantFull || wantClips.size > 0) {
      const batch = waiting;
      waiting = [];
      const full = wantFull;
      const ids = [...wantClips];
      wantFull = false;
      wantClips.clear();
      try {
        if (full || !(await loadClips(ids))) await loadFull();
      } catch (e) {
        console.error("[reload]", e);
      }
      for (const done of batch) done();
    }
    running = false;
  }

  function request(id) {
    if (id == null) wantFull = true;
    else wantClips.add(id);
    const done = new Promise((resolve) => waiting.push(resolve));
    if (!running) drain();
    return done;
  }

  async function loadFull() {
    let full;
    try {
      full = await invoke("get_full_state", { peakRevisions: true });
      const media = Array.isArray(full?.media) ? full.media : [];
      if (!(await fillPeaks(media))) return;
      full = { ...full, media };
    } catch (e) {
      console.error("[reload]", e);
      return;
    }
    mediaItems.set(keepUnchanged(get(mediaItems), full.media));
    scenes.set(full?.scenes ?? []);
    activeSceneId.set(full?.active_scene_id ?? null);
    if (full?.api_port != null) apiPort.set(full.api_port);
    await loadTags();
  }

  // Puts the peaks in place of each revision text: the ones seen before from
  // memory, the others in one call. False when they could not be had.
  async function fillPeaks(media) {
    const missing = [];
    const seen = new Map();
    for (const m of media) {
      const rev = m.waveform_peaks;
      if (typeof rev !== "string") continue;
      const known = peaks.get(m.id);
      if (known && known.rev === rev) {
        m.waveform_peaks = known.list;
        seen.set(m.id, known);
      } else {
        missing.push(m);
      }
    }
    if (missing.length > 0) {
      const lists = await invoke("get_media_peaks", { ids: missing.map((m) => m.id) });
      if (!Array.isArray(lists) || lists.length !== missing.length) return false;
      missing.forEach((m, k) => {
        const list = lists[k];
        if (Array.isArray(list)) seen.set(m.id, { rev: m.waveform_peaks, list });
        m.waveform_peaks = list;
      });
    }
    peaks.clear();
    for (const [id, entry] of seen) peaks.set(id, entry);
    return true;
  }

  async function loadTags() {
    let tags;
    try {
      tags = await invoke("get_all_tags");
    } catch {
      tags = [];
    }
    allTags.set(Array.isArray(tags) ? tags : []);
  }

  // Replaces the named clips' records. False when that is not enough: a clip
  // the page does not hold, or one the backend no longer has.
  async function loadClips(ids) {
    const fresh = [];
    for (const id of ids) {
      if (!get(mediaItems).some((m) => m.id === id)) return false;
      let item;
      try {
        item = await invoke("get_media_item", { id });
      } catch {
        return false;
      }
      if (item == null || typeof item !== "object" || item.id !== id) return false;
      fresh.push(item);
    }
    const current = get(mediaItems);
    const next = current.slice();
    let changed = false;
    let tagsChanged = false;
    for (const item of fresh) {
      const i = next.findIndex((m) => m.id === item.id);
      if (i < 0) return false;
      const old = next[i];
      const kept = keepUnchanged([old], [item])[0];
      if (kept === old) continue;
      changed = true;
      next[i] = kept;
      if (kept.waveform_peaks !== old.waveform_peaks) peaks.delete(item.id);
      if (!sameValue(kept.tags, old.tags)) tagsChanged = true;
    }
    if (changed) mediaItems.set(next);
    if (tagsChanged) await loadTags();
    return true;
  }

  return {
    /** Reloads the whole library. */
    full: () => request(null),
    /**
     * Answers a "media-updated" event: a clip id the page holds reloads that
     * clip; anything else (a scene id, "", a new clip) the whole library.
     */
    mediaUpdated: (payload) =>
      request(typeof payload === "string" && payload !== "" && get(mediaItems).some((m) => m.id === payload) ? payload : null),
  };
}

const reloader = createReloader((...a) => bridgeInvoke(...a));

/** The page's full reload, after its own commands. */
export const reload = reloader.full;
/** The page's answer to "media-updated". */
export const mediaUpdated = reloader.mediaUpdated;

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
