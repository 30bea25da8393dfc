import { get } from "svelte/store";
import { mediaItems, scenes, activeSceneId, apiPort, allTags, clipsInView, libraryLoaded } from "./stores.js";
import { invoke as bridgeInvoke } from "./bridge.js";

// Resolves after the next frame has been drawn, or after 100 ms where no frame
// comes (a hidden window).
function afterFrame() {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      resolve();
    };
    globalThis.requestAnimationFrame?.(() => setTimeout(go, 0));
    setTimeout(go, 100);
  });
}

// Clips whose peaks one call fetches at most, when many are missing.
export const PEAKS_BATCH = 256;
// Clips of the active scene that get their peaks at least before a first
// showing when the Bay draws none of the clips missing theirs.
export const PEAKS_FIRST = 24;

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
 *
 * Records too: the full reload names the revision of the last answer it applied
 * and the clips whose copies the page has changed since, and the backend lists
 * each other clip whose record is unchanged by its id alone. At 50,000 clips the
 * whole answer took the page about half a second to parse and compare.
 */
export function createReloader(invoke = bridgeInvoke) {
  const peaks = new Map(); // clip id -> { rev, list } as last fetched
  let revision = null; // of the last full answer applied
  // The objects that answer (and its later peaks) put in the store, at their
  // places in it (null where the page lacks the clip's peaks): a store object
  // that is not the one at its place has changed since, and is asked for whole.
  // By place, not by id: at 50,000 clips every table by id costs the page time.
  let applied = [];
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

  // The full state, each record whole: those the backend lists by id are the
  // page's own copies. When one of those is not held after all, asks again for
  // every record.
  async function fetchFull() {
    const current = get(mediaItems);
    let full = null;
    if (revision != null) {
      const changed = [];
      current.forEach((m, i) => {
        if (applied[i] !== m) changed.push(m.id);
      });
      full = await invoke("get_full_state", { peakRevisions: true, since: revision, changed });
      const media = Array.isArray(full?.media) ? full.media : [];
      if (media.some((m) => typeof m === "string")) {
        const held = finder(current);
        const resolved = media.map((m, i) => (typeof m === "string" ? held(m, i) : m));
        full = resolved.includes(undefined) ? null : { ...full, media: resolved };
      }
    }
    if (full == null) full = await invoke("get_full_state", { peakRevisions: true });
    return { ...full, media: Array.isArray(full?.media) ? full.media : [] };
  }

  async function loadFull() {
    let full;
    let later;
    let unfilled;
    try {
      full = await fetchFull();
      const media = full.media;
      const missing = takeKnownPeaks(media);
      // Many clips without their peaks (a first load of a large library): the
      // clips in view get theirs before the grid is shown, the others after it,
      // in batches, keeping what the page had (or null) meanwhile.
      const shown = firstPeaks(missing, full);
      const now = missing.length > PEAKS_BATCH ? missing.filter((m) => shown.has(m.id)) : missing;
      if (!(await fetchPeaks(now))) return;
      const held = missing.length > now.length ? missing.filter((m) => !shown.has(m.id)) : [];
      // Each with its revision text, for the fetch after the grid is shown.
      later = held.map((m) => ({ id: m.id, waveform_peaks: m.waveform_peaks }));
      const had = held.length > 0 ? new Map(get(mediaItems).map((m) => [m.id, m.waveform_peaks])) : null;
      for (const m of held) {
        const old = had.get(m.id);
        m.waveform_peaks = Array.isArray(old) ? old : null;
      }
      // Clips whose peaks the page lacks are asked for whole next time.
      unfilled = new Set(held.map((m) => m.id));
      for (const m of now) if (!Array.isArray(m.waveform_peaks)) unfilled.add(m.id);
    } catch (e) {
      console.error("[reload]", e);
      return;
    }
    const previous = get(mediaItems);
    let next = keepUnchanged(previous, full.media);
    // Nothing changed: the list stays, and with it everything drawn from it.
    if (next.length === previous.length && next.every((m, i) => m === previous[i])) next = previous;
    else mediaItems.set(next);
    applied = next.map((m) => (unfilled.has(m.id) ? null : m));
    revision = typeof full.revision === "number" ? full.revision : null;
    scenes.set(full?.scenes ?? []);
    activeSceneId.set(full?.active_scene_id ?? null);
    if (full?.api_port != null) apiPort.set(full.api_port);
    libraryLoaded.set(true);
    await loadTags();
    if (later.length > 0) await loadLaterPeaks(later, next);
  }

  // The clips to give their peaks before the grid is shown: those the Bay has
  // cards for, or else (nothing drawn yet, another scene) the active scene's first.
  function firstPeaks(missing, full) {
    const drawn = new Set(get(clipsInView));
    if (missing.some((m) => drawn.has(m.id))) return drawn;
    const scene = (full.scenes ?? []).find((sc) => sc.id === full.active_scene_id);
    // The rows a window of this height shows (164-px rows) and the Bay's margin row either side.
    const rows = Math.ceil((globalThis.innerHeight ?? 800) / 164) + 2;
    const count = Math.max(PEAKS_FIRST, (scene?.grid_cols ?? 8) * rows);
    return new Set((scene?.media_ids ?? []).slice(0, count));
  }

  // Puts the peaks seen before in place of their revision texts; answers the
  // clips whose revision is new. Peaks of clips no longer listed are forgotten
  // once more are held than listed clips have (at the latest at the reload after
  // the new clips' peaks came), which spares a table of every id each time.
  function takeKnownPeaks(media) {
    const missing = [];
    let withPeaks = 0;
    for (const m of media) {
      const rev = m.waveform_peaks;
      if (rev != null) withPeaks++;
      if (typeof rev !== "string") continue;
      const known = peaks.get(m.id);
      if (known && known.rev === rev) m.waveform_peaks = known.list;
      else missing.push(m);
    }
    if (peaks.size > withPeaks) {
      const listed = new Set(media.map((m) => m.id));
      for (const id of [...peaks.keys()]) if (!listed.has(id)) peaks.delete(id);
    }
    return missing;
  }

  // Fetches the peaks of clips holding a revision text and puts them in its
  // place. False when they could not be had.
  async function fetchPeaks(clips) {
    if (clips.length === 0) return true;
    const lists = await invoke("get_media_peaks", { ids: clips.map((m) => m.id) });
    if (!Array.isArray(lists) || lists.length !== clips.length) return false;
    clips.forEach((m, k) => {
      const list = lists[k];
      if (Array.isArray(list)) peaks.set(m.id, { rev: m.waveform_peaks, list });
      m.waveform_peaks = list;
    });
    return true;
  }

  // The peaks held back from a shown reload, in batches, then one store update.
  // A clip still as that reload left it (`shown`) counts as the answer's again.
  async function loadLaterPeaks(clips, shown) {
    const place = new Map(shown.map((m, i) => [m.id, i]));
    const filled = new Map();
    for (let i = 0; i < clips.length; i += PEAKS_BATCH) {
      // After the next frame: the grid is drawn first, and the page keeps answering.
      await afterFrame();
      const batch = clips.slice(i, i + PEAKS_BATCH);
      try {
        if (!(await fetchPeaks(batch))) throw new Error("peaks answer does not match the request");
      } catch (e) {
        console.error("[reload] peaks", e);
        break;
      }
      for (const m of batch) filled.set(m.id, m.waveform_peaks);
    }
    const next = get(mediaItems).map((item) => {
      if (!filled.has(item.id)) return item;
      const list = filled.get(item.id);
      const kept = samePeaks(item.waveform_peaks, list) ? item : { ...item, waveform_peaks: list };
      const i = place.get(item.id);
      if (shown[i] === item && Array.isArray(list)) applied[i] = kept;
      return kept;
    });
    mediaItems.set(next);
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
     * After the page's own change to one clip (its name, markers, loop, a job
     * asked for): reloads that clip, or the whole library when the page does
     * not hold it. At 50,000 clips a whole reload keeps the page busy for about
     * half a second, a clip's for a small part of that.
     */
    clip: (id) => request(typeof id === "string" && id !== "" ? id : null),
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
/** The page's reload after its own change to one clip. */
export const reloadClip = reloader.clip;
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
  const old = finder(previous);
  return next.map((m, i) => {
    const p = old(m.id, i);
    if (!p) return m;
    if (p === m || sameRecord(p, m)) return p;
    if (p.waveform_peaks !== m.waveform_peaks && samePeaks(p.waveform_peaks, m.waveform_peaks)) {
      return { ...m, waveform_peaks: p.waveform_peaks };
    }
    return m;
  });
}

// Looks a clip up in `list` at the place `i` first, and by id only when it is not
// there (a removal has moved the clips): at 50,000 clips a table of every id costs
// the page more than the rest of a reload.
function finder(list) {
  let byId = null;
  return (id, i) => {
    if (list[i]?.id === id) return list[i];
    byId ??= new Map(list.map((x) => [x.id, x]));
    return byId.get(id);
  };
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
