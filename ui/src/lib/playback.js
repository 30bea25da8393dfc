// The Bay's own picture of what plays. The outputs report only clip ends and
// levels, so positions come from the page's clock: a start stamp is the time
// at which the clip would have been at position 0 of its file.
import { get } from "svelte/store";

export const TICK_MS = 500;
export const FLASH_MIN_MS = 120;

export const isAudio = (item) => item?.kind === "local_audio";
export const inPoint = (item) => item?.in_marker_secs ?? 0;

/**
 * The out marker when it lies after the in point, else null: the outputs play a
 * clip whose out marker is at or before its in marker to the end of its file.
 */
export function outPoint(item) {
  const out = item?.out_marker_secs;
  return out != null && out > inPoint(item) ? out : null;
}

/** max(0, end − in), end being the out point, else the duration, else 0. */
export function playableLength(item) {
  if (!item) return 0;
  const end = outPoint(item) ?? item.duration_secs ?? 0;
  return Math.max(0, end - inPoint(item));
}

const errorText = (e) => String(e?.message ?? e);

/**
 * Creates the model. `invoke` reaches the backend; `clock` gives now() and the
 * timer functions (a fake one in tests); the two stores survive the Bay, so the
 * model starts from their values. `notify` tells the operator of a refused fire.
 */
export function createPlaybackModel({
  invoke,
  currentMediaId,
  currentAudioId,
  previewMode = null,
  reload = async () => {},
  reloadClip = (id) => reload(),
  notify = () => {},
  log = (tag, e) => console.error(tag, e),
  clock = globalThis,
  now = () => Date.now(),
}) {
  const s = {
    currentMediaId: get(currentMediaId),
    videoStartedAt: null,
    videoPaused: false,
    videoPausedAt: 0,
    videoProgress: 0,
    currentAudioId: get(currentAudioId),
    audioStarts: new Map(),
    audioPausedAt: new Map(),
    audioProgress: new Map(),
    flashing: new Map(),
    videoLevel: 0,
    mixLevel: 0,
    lastFiredId: null,
    volumes: new Map(),
    previewItem: null,
    // The video that went off air last and why ("ended", "stopped"), until the next goes on.
    videoOff: null,
  };
  let byId = new Map();
  const listeners = new Set();
  const flashTimers = new Set();
  let tickTimer = null;
  let snapshot = null;

  // Counts the changes of what is on air (not of levels, volumes or the editor's clip): a status asked for before the
  // latest of them is older than the model.
  let edits = 0;
  function changed({ onAir = true } = {}) {
    if (onAir) edits++;
    if (get(currentMediaId) !== s.currentMediaId) currentMediaId.set(s.currentMediaId);
    if (get(currentAudioId) !== s.currentAudioId) currentAudioId.set(s.currentAudioId);
    snapshot = null;
    for (const fn of listeners) fn(model.state);
  }

  const trigger = (event, clipId) => {
    invoke("webhook_fire", { event, clipId: clipId ?? null }).catch(() => {});
  };

  const videoPosition = () => (s.videoStartedAt != null ? (now() - s.videoStartedAt) / 1000 : 0);

  function refused(tag, id, e) {
    log(tag, e);
    const name = byId.get(id)?.name ?? id;
    notify({ source: "Playback", severity: "error", message: `"${name}" did not start: ${errorText(e)}` });
  }

  function flashCheck(id) {
    const length = playableLength(byId.get(id));
    if (!(length > 0 && length < 1)) return;
    const count = (s.flashing.get(id) ?? 0) + 1;
    s.flashing.set(id, count);
    const timer = clock.setTimeout(() => {
      flashTimers.delete(timer);
      if (s.flashing.get(id) !== count) return;
      s.flashing.delete(id);
      changed();
    }, Math.max(FLASH_MIN_MS, length * 1000));
    flashTimers.add(timer);
  }

  function clearVideo(reason = null) {
    if (s.currentMediaId != null && reason) s.videoOff = { id: s.currentMediaId, reason };
    s.videoPaused = false;
    s.videoPausedAt = 0;
    s.currentMediaId = null;
    s.previewItem = null;
    s.videoStartedAt = null;
    s.videoProgress = 0;
  }

  // A clip is on air from `stamp`: in the mix, or as the video.
  function goLive(id, audio, stamp) {
    if (audio) {
      s.audioStarts.set(id, stamp);
      s.currentAudioId = id;
      flashCheck(id);
    } else {
      s.videoPaused = false;
      s.videoPausedAt = 0;
      s.currentMediaId = id;
      s.videoStartedAt = stamp;
      // Where it starts (its in marker, a scrub), not its file's start: until the next tick the
      // card would count down from its end point rather than from what is left to play.
      const duration = byId.get(id)?.duration_secs ?? 0;
      s.videoProgress = duration > 0 ? Math.min(1, Math.max(0, (now() - stamp) / 1000 / duration)) : 0;
      s.videoOff = null;
    }
  }

  async function fireClip(id) {
    s.lastFiredId = id;
    const item = byId.get(id);
    const start = inPoint(item);
    const args = start !== 0 ? { id, startSecs: start } : { id };
    try {
      await invoke("play_to_ndi", args);
    } catch (e) {
      // Nothing goes on air in the model and no "start" goes out for a fire the
      // backend refused.
      refused("[play_to_ndi]", id, e);
      changed();
      return false;
    }
    // A second video takes the program output: the one it replaces has stopped.
    const replaced = !isAudio(item) && s.currentMediaId != null && s.currentMediaId !== id ? s.currentMediaId : null;
    goLive(id, isAudio(item), now() - start * 1000);
    if (isAudio(item)) s.audioPausedAt.delete(id);
    if (replaced != null) trigger("stop", replaced);
    trigger("start", id);
    if (previewMode && get(previewMode) && !isAudio(item) && item) s.previewItem = item;
    changed();
    return true;
  }

  async function pauseVideoClip() {
    if (s.currentMediaId == null || s.videoPaused) return;
    s.videoPausedAt = videoPosition();
    s.videoPaused = true;
    changed();
    const id = s.currentMediaId;
    await invoke("pause_ndi").catch(() => {});
    trigger("pause", id);
  }

  async function resumeVideoClip() {
    if (s.currentMediaId == null || !s.videoPaused) return;
    const id = s.currentMediaId;
    const p = s.videoPausedAt;
    try {
      await invoke("play_to_ndi", { id, startSecs: p });
    } catch (e) {
      // Still paused: the output did not take the resume.
      refused("[resume]", id, e);
      return;
    }
    if (s.currentMediaId === id && s.videoPaused) {
      s.videoPaused = false;
      s.videoStartedAt = now() - p * 1000;
      changed();
    }
    trigger("start", id);
  }

  function stopVideoClip() {
    const id = s.currentMediaId;
    clearVideo("stopped");
    changed();
    invoke("stop_video").catch(() => {});
    if (id != null) trigger("stop", id);
  }

  function pauseAudioClip(id) {
    if (!s.audioStarts.has(id)) return;
    const elapsed = (now() - s.audioStarts.get(id)) / 1000;
    const duration = byId.get(id)?.duration_secs;
    s.audioPausedAt.set(id, duration ? Math.min(elapsed, duration) : elapsed);
    s.audioStarts.delete(id);
    s.audioProgress.delete(id);
    changed();
    invoke("stop_mix_clip", { id }).catch(() => {});
    trigger("pause", id);
  }

  async function resumeAudioClip(id) {
    if (!s.audioPausedAt.has(id)) return;
    const p = s.audioPausedAt.get(id);
    try {
      await invoke("play_to_ndi", { id, startSecs: p });
    } catch (e) {
      refused("[resume_audio]", id, e);
      return;
    }
    if (s.audioPausedAt.get(id) === p) {
      s.audioPausedAt.delete(id);
      s.audioStarts.set(id, now() - p * 1000);
      changed();
    }
    trigger("start", id);
  }

  function stopAudioClip(id) {
    s.audioStarts.delete(id);
    s.audioProgress.delete(id);
    s.audioPausedAt.delete(id);
    changed();
    invoke("stop_mix_clip", { id }).catch(() => {});
    trigger("stop", id);
  }

  function stopAllAudio() {
    // Every clip in the mix, playing or paused out of it, is stopped and hears of it.
    const stopped = [...new Set([...s.audioStarts.keys(), ...s.audioPausedAt.keys()])];
    s.audioStarts.clear();
    s.audioProgress.clear();
    s.audioPausedAt.clear();
    s.currentAudioId = null;
    changed();
    invoke("stop_audio").catch(() => {});
    for (const id of stopped) trigger("stop", id);
  }

  function stopAll() {
    stopVideoClip();
    stopAllAudio();
  }

  async function scrubTo(id, secs, force) {
    if (isAudio(byId.get(id))) {
      if (s.audioStarts.has(id)) s.audioStarts.set(id, now() - secs * 1000);
    } else {
      s.videoStartedAt = now() - secs * 1000;
    }
    changed();
    const args = force ? { id, startSecs: secs, force: true } : { id, startSecs: secs };
    await invoke("play_to_ndi", args).catch((e) => log("[scrub]", e));
  }

  function setVolume(id, vol) {
    s.volumes.set(id, vol);
    changed();
    invoke("set_clip_volume", { id, vol }).catch((e) => log("[volume]", e));
  }

  async function toggleLoop(id, enabled) {
    await invoke("set_loop_mode", { id, enabled }).catch((e) => log("[loop]", e));
    await reloadClip(id);
  }

  function tick() {
    const t = now();
    let dirty = false;
    if (s.videoStartedAt != null && s.currentMediaId != null && !s.videoPaused) {
      const duration = byId.get(s.currentMediaId)?.duration_secs ?? 0;
      if (duration > 0) {
        const p = Math.min(1, videoPosition() / duration);
        if (p !== s.videoProgress) {
          s.videoProgress = p;
          dirty = true;
        }
      }
    }
    const progress = new Map();
    const drop = [];
    const restart = new Map();
    for (const [id, stamp] of s.audioStarts) {
      const item = byId.get(id);
      if (!item) {
        drop.push(id);
        continue;
      }
      const duration = item.duration_secs ?? 0;
      if (duration === 0) continue;
      const start = inPoint(item);
      const end = outPoint(item) ?? duration;
      const pos = (t - stamp) / 1000;
      const short = end - start < 1;
      if (end > 0 && pos >= end) {
        if (item.loop_mode) {
          restart.set(id, t - Math.round(start * 1000));
          if (!short) progress.set(id, start / duration);
        } else {
          drop.push(id);
        }
      } else if (!short) {
        progress.set(id, Math.min(1, pos / duration));
      }
    }
    if (!sameMap(progress, s.audioProgress)) dirty = true;
    s.audioProgress = progress;
    if (drop.length > 0 || restart.size > 0) {
      for (const [id, stamp] of restart) s.audioStarts.set(id, stamp);
      for (const id of drop) s.audioStarts.delete(id);
      dirty = true;
    }
    if (dirty) changed();
  }

  function onClipEnded(id) {
    if (id === s.currentMediaId) clearVideo("ended");
    if (s.audioStarts.has(id)) {
      s.audioStarts.delete(id);
      s.audioProgress.delete(id);
    }
    changed();
  }

  function onApiPlay(payload) {
    const id = payload?.id;
    if (id == null) return;
    const secs = Number(payload.startSecs ?? 0) || 0;
    goLive(id, payload.audioOnly === true, now() - secs * 1000);
    changed();
  }

  function onApiStop() {
    clearVideo("stopped");
    s.currentAudioId = null;
    s.audioStarts.clear();
    s.audioProgress.clear();
    changed();
  }

  /**
   * Takes what the outputs report as on air (get_on_air): the video with its position and
   * pause, and the clips in the audio mix. A page that starts after its web process died thus
   * shows what still plays.
   */
  function restore(status) {
    const secs = (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);
    const video = status?.video;
    if (video?.id != null) {
      const pos = secs(video.position_secs);
      goLive(String(video.id), false, now() - pos * 1000);
      if (video.paused === true) {
        s.videoPaused = true;
        s.videoPausedAt = pos;
      }
    } else {
      clearVideo();
    }
    s.audioStarts.clear();
    s.audioProgress.clear();
    const mix = Array.isArray(status?.audio) ? status.audio : [];
    for (const a of mix) if (a?.id != null) s.audioStarts.set(String(a.id), now() - secs(a.position_secs) * 1000);
    if (mix.length === 0) s.currentAudioId = null;
    else if (!s.audioStarts.has(s.currentAudioId)) s.currentAudioId = [...s.audioStarts.keys()].at(-1);
    changed();
  }

  const level = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

  /** The clips the Bay shows, in scene order: volumes and the Manage Clip item follow them. */
  function setSceneMedia(items) {
    byId = new Map(items.map((m) => [m.id, m]));
    const volumes = new Map(items.map((m) => [m.id, m.volume_scale ?? 1]));
    const preview = s.previewItem && byId.has(s.previewItem.id) ? byId.get(s.previewItem.id) : s.previewItem;
    // A reload that changed neither leaves every card's inputs as they were.
    if (sameMap(volumes, s.volumes) && preview === s.previewItem) return;
    s.volumes = volumes;
    s.previewItem = preview;
    changed({ onAir: false });
  }

  const model = {
    fireClip,
    pauseVideoClip,
    resumeVideoClip,
    stopVideoClip,
    pauseAudioClip,
    resumeAudioClip,
    stopAudioClip,
    stopAllAudio,
    stopAll,
    scrubTo,
    setVolume,
    toggleLoop,
    tick,
    onClipEnded,
    onApiPlay,
    onApiStop,
    restore,
    onVideoLevel(v) {
      s.videoLevel = level(v);
      changed({ onAir: false });
    },
    onMixLevel(v) {
      s.mixLevel = level(v);
      changed({ onAir: false });
    },
    /** Changes of what is on air so far; see restore. */
    get edits() {
      return edits;
    },
    setSceneMedia,
    setPreviewItem(item) {
      s.previewItem = item ?? null;
      changed();
    },
    /** The card's stop, pause and resume, chosen by the clip's kind. */
    stopClip: (id) => (isAudio(byId.get(id)) ? stopAudioClip(id) : stopVideoClip()),
    pauseClip: (id) => (isAudio(byId.get(id)) ? pauseAudioClip(id) : pauseVideoClip()),
    resumeClip: (id) => (isAudio(byId.get(id)) ? resumeAudioClip(id) : resumeVideoClip()),
    /** Which clip Manage Clip opens on: the video on air, else the first in the mix, else the last fired. */
    manageClipId() {
      return s.currentMediaId ?? s.audioStarts.keys().next().value ?? s.lastFiredId ?? null;
    },
    start() {
      if (tickTimer == null) tickTimer = clock.setInterval(tick, TICK_MS);
    },
    destroy() {
      if (tickTimer != null) clock.clearInterval(tickTimer);
      tickTimer = null;
      for (const t of flashTimers) clock.clearTimeout(t);
      flashTimers.clear();
      listeners.clear();
    },
    /** Svelte store contract: the value is a fresh read-only view after every change. */
    subscribe(fn) {
      listeners.add(fn);
      fn(model.state);
      return () => listeners.delete(fn);
    },
    get state() {
      if (!snapshot) {
        snapshot = {
          currentMediaId: s.currentMediaId,
          currentAudioId: s.currentAudioId,
          videoStartedAt: s.videoStartedAt,
          videoPaused: s.videoPaused,
          videoPausedAt: s.videoPausedAt,
          videoProgress: s.videoProgress,
          audioStarts: new Map(s.audioStarts),
          audioPausedAt: new Map(s.audioPausedAt),
          audioProgress: new Map(s.audioProgress),
          flashing: new Set(s.flashing.keys()),
          videoLevel: s.videoLevel,
          mixLevel: s.mixLevel,
          lastFiredId: s.lastFiredId,
          volumes: s.volumes,
          previewItem: s.previewItem,
          videoOff: s.videoOff,
        };
      }
      return snapshot;
    },
  };
  return model;
}

/** The outputs' events that the model follows, as [event, handler] pairs for `listen`. */
export function playbackEvents(model) {
  return [
    ["qzm-clip-ended", (ev) => model.onClipEnded(ev.payload)],
    ["ndi-audio-level", (ev) => model.onVideoLevel(ev.payload)],
    ["qzm-video-audio-level", (ev) => model.onVideoLevel(ev.payload)],
    ["ndi-audio-clip-level", (ev) => model.onMixLevel(ev.payload)],
    ["qzm-audio-level", (ev) => model.onMixLevel(ev.payload)],
    ["api-play", (ev) => model.onApiPlay(ev.payload)],
    ["api-stop", () => model.onApiStop()],
  ];
}

function sameMap(a, b) {
  if (a.size !== b.size) return false;
  for (const [k, v] of a) if (b.get(k) !== v) return false;
  return true;
}

/** What the card of `item` shows of the model. */
export function cardState(st, item) {
  const id = item.id;
  const isVideo = id === st.currentMediaId;
  const paused = st.audioPausedAt.has(id);
  let playProgress = null;
  if (isVideo) playProgress = st.videoProgress;
  else if (paused) playProgress = st.audioPausedAt.get(id) / (item.duration_secs || 1);
  else if (st.audioProgress.has(id)) playProgress = st.audioProgress.get(id);
  return {
    isActive: isVideo || st.audioStarts.has(id) || paused,
    isPaused: (st.videoPaused && isVideo) || paused,
    playProgress,
    flash: st.flashing.has(id),
    audioLevel: isVideo ? st.videoLevel : st.audioStarts.has(id) ? st.mixLevel : 0,
    clipVolume: st.volumes.get(id) ?? 1,
  };
}

/** "■ Stop All" is lit while a video is on air or an audio clip is in the mix. */
export const anythingPlaying = (st) => st.currentMediaId != null || st.audioStarts.size > 0;
