import { writable, derived } from "svelte/store";

/**
 * A writable store whose value is kept in local storage as JSON under `key`.
 * A missing or unreadable entry starts the store at `fallback`.
 */
export function persistentStore(key, fallback, storage = globalThis.localStorage) {
  let initial = fallback;
  try {
    const text = storage?.getItem(key);
    if (text != null) initial = JSON.parse(text);
  } catch {
    initial = fallback;
  }
  const store = writable(initial);
  store.subscribe((value) => {
    try {
      storage?.setItem(key, JSON.stringify(value));
    } catch {
      // Storage may be full or unavailable; the in-memory value still works.
    }
  });
  return store;
}

export const mediaItems = writable([]);
// The library has been in the stores once: from then on the Bay's grid is live.
export const libraryLoaded = writable(false);
export const scenes = writable([]);
export const activeSceneId = writable(null);

export const activeScene = derived(
  [scenes, activeSceneId],
  ([$scenes, $id]) => $scenes.find((s) => s.id === $id) ?? null,
);

export const sceneMedia = derived([activeScene, mediaItems], ([$scene, $items]) =>
  mediaOfScene($scene, $items),
);

/** The scene's media_ids in order, each replaced by its item; unknown ids are dropped. */
export function mediaOfScene(scene, items) {
  if (!scene) return [];
  const byId = new Map(items.map((m) => [m.id, m]));
  const out = [];
  for (const id of scene.media_ids ?? []) {
    const item = byId.get(id);
    if (item) out.push(item);
  }
  return out;
}

/** Ids of the clips the Bay has cards for (the rows in view and their margin). */
export const clipsInView = writable([]);

export const currentView = writable("bay");
export const previewMode = writable(false);
export const settingsMode = writable(false);
export const infoMode = writable(false);
export const endpointsMode = writable(false);
export const currentMediaId = writable(null);
export const currentAudioId = writable(null);
export const apiPort = writable(7878);
export const immediateMode = persistentStore("immediateMode", false);
export const playbackState = writable("stopped");
export const playbackPosition = writable(0);
export const searchQuery = writable("");
export const filterTags = writable([]);
export const allTags = writable([]);
export const messages = writable([]);
export const messagesOpen = writable(false);

/**
 * Puts a change the backend has just stored into the page's copy of the clip at once, so that
 * the Bay fires and counts down with it before the next reload brings the record itself.
 */
export function patchMediaItem(id, patch) {
  mediaItems.update((list) => {
    const i = list.findIndex((m) => m.id === id);
    if (i < 0) return list;
    const next = list.slice();
    next[i] = { ...list[i], ...patch };
    return next;
  });
}
