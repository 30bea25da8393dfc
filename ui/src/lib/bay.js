// The Bay's rules that need no drawing: grid sizes, filters, reordering, the
// context menu, the info dialog and the output badges.

/** Grid sizes offered, each under its own label so that every one can be chosen. */
export const GRID_OPTIONS = [
  { label: "8 × 4", cols: 8, rows: 4 },
  { label: "6 × 3", cols: 6, rows: 3 },
  { label: "4 × 3", cols: 4, rows: 3 },
  { label: "4 × 2", cols: 4, rows: 2 },
];

export const gridOf = (scene) => ({ cols: scene?.grid_cols ?? 8, rows: scene?.grid_rows ?? 4 });

export function chosenGridOption(cols, rows) {
  return GRID_OPTIONS.find((o) => o.cols === cols && o.rows === rows) ?? null;
}

export const noFilter = (query, tags) => query === "" && tags.length === 0;

/** The scene's clips that pass the search text and carry every chosen tag, in scene order. */
export function filterMedia(items, query, tags) {
  const q = query.toLowerCase();
  return items.filter(
    (m) => (q === "" || m.name.toLowerCase().includes(q)) && tags.every((t) => (m.tags ?? []).includes(t)),
  );
}

/** Library tags not chosen yet that contain the typed text, ignoring case. */
export function tagSuggestions(allTags, chosen, typed) {
  const t = typed.toLowerCase();
  if (t === "") return [];
  return allTags.filter((tag) => !chosen.includes(tag) && tag.toLowerCase().includes(t));
}

/** The chosen tags after adding a typed or suggested tag: trimmed, lowercased, no repeats. */
export function addTag(chosen, text) {
  const tag = String(text).trim().toLowerCase();
  if (tag === "" || chosen.includes(tag)) return chosen;
  return [...chosen, tag];
}

/**
 * Moves `source` to the index `target` had: a move forward lands after the
 * target, a move backward before it.
 */
export function moveTo(ids, source, target) {
  const to = ids.indexOf(target);
  if (to < 0 || !ids.includes(source) || source === target) return ids;
  const out = ids.filter((id) => id !== source);
  out.splice(to, 0, source);
  return out;
}

export const EDGE_ZONE_PX = 60;
export const EDGE_STEP_PX = 12;

/** Pixels to scroll the grid by this frame while a label drag is at pointer height y. */
export function edgeScrollStep(y, top, bottom) {
  const fromTop = y - top;
  if (fromTop < EDGE_ZONE_PX) return -EDGE_STEP_PX * (1 - fromTop / EDGE_ZONE_PX);
  const fromBottom = bottom - y;
  if (fromBottom < EDGE_ZONE_PX) return EDGE_STEP_PX * (1 - fromBottom / EDGE_ZONE_PX);
  return 0;
}

const REMOTE_KINDS = new Set(["you_tube", "vimeo", "remote_video"]);

/**
 * The context menu's entries for a clip, in order; "sep" marks the separator.
 * `icon` is a drawn icon's name, `glyph` a symbol of the page's own text face.
 */
export function menuEntries(item) {
  const hasFile = Boolean(item.local_path || item.proxy_path);
  const entries = [];
  if (hasFile) entries.push({ id: "regen-thumb", icon: "image", label: "Regenerate Thumbnail" });
  if (hasFile) entries.push({ id: "regen-proxy", glyph: "⚙", label: "Regenerate Proxy" });
  if (REMOTE_KINDS.has(item.kind)) entries.push({ id: "download", glyph: "⬇", label: item.local_path ? "Re-download" : "Download" });
  entries.push(
    { id: "info", icon: "info", label: "Info" },
    { id: "copy-uri", icon: "copy", label: "Copy API URI" },
    { id: "rename", glyph: "✏", label: "Rename" },
    { id: "sep" },
    { id: "remove", glyph: "✕", label: "Remove from Scene", danger: true },
  );
  return entries;
}

export const MENU_MARGIN_PX = 6;

/** Keeps a box of w × h at (x, y) 6 px inside a window of vw × vh. */
export function placeMenu(x, y, w, h, vw, vh) {
  const fit = (p, size, limit) => Math.max(MENU_MARGIN_PX, Math.min(p, limit - MENU_MARGIN_PX - size));
  return { left: fit(x, w, vw), top: fit(y, h, vh) };
}

function frameRate(num, den) {
  const rate = num / (den ? den : 1);
  return Number.isInteger(rate) ? String(rate) : rate.toFixed(2);
}

/** The info dialog's lines for a clip. */
export function infoLines(item) {
  const lines = ["Kind: " + (item.kind === "you_tube" ? "youtube" : item.kind)];
  if (item.source) lines.push("Origin: " + item.source);
  if (item.duration_secs) {
    const whole = Math.floor(item.duration_secs);
    lines.push("Duration: " + Math.floor(whole / 60) + "m " + (whole % 60) + "s");
  }
  if (item.width != null) {
    let res = "Original Resolution: " + item.width + "x" + item.height;
    if (item.fps_num != null) res += " (fps: " + frameRate(item.fps_num, item.fps_den) + ")";
    lines.push(res);
  }
  if (item.proxy_path) lines.push("Proxy: " + item.proxy_path.split(/[\\/]/).pop());
  lines.push("Tags: " + ((item.tags ?? []).length > 0 ? item.tags.join(", ") : "--"));
  return lines;
}

/** The status bar's output badges for an output-status answer; none before the first answer. */
export function outputBadges(st) {
  if (!st) return [];
  const badges = [];
  const latency = (count, ms, unit) => ({
    text: count > 0 && ms != null ? " " + ms + "ms" : "",
    title: ms != null ? " · " + ms + unit : "",
  });
  if (st.shm_available === true) {
    const n = st.qzm_shm_receivers ?? 0;
    const l = latency(n, st.shm_latency_ms, "ms one-way");
    badges.push({ id: "shm", lit: n > 0, text: "SHM" + l.text, title: "SHM receivers: " + n + l.title });
  }
  const n = st.qzm_video_receivers ?? 0;
  const l = latency(n, st.udp_latency_ms, "ms (RTT/2)");
  badges.push({ id: "udp", lit: n > 0, text: "UDP" + l.text, title: "UDP receivers: " + n + l.title });
  badges.push({ id: "ndi", lit: st.ndi_available === true, text: "NDI", title: "NDI output" });
  return badges;
}

/** The first line of dropped text that is a link, or null. */
export function droppedLink(data) {
  for (const line of String(data ?? "").split(/\r?\n/)) {
    const t = line.trim();
    if (t.startsWith("http")) return t;
  }
  return null;
}

/**
 * Sends a reordering built from the page's copy of the library, then reloads.
 * The backend refuses a list that no longer matches what it holds (a clip added
 * or removed meanwhile): the page then reloads, builds the list again from the
 * fresh copy and sends it once more. `build` answers the arguments, or null when
 * there is nothing (left) to move; a second refusal rejects with its text.
 */
export async function reorderWithRetry(build, send, reload) {
  const first = build();
  if (first == null) return;
  try {
    await send(first);
  } catch (e) {
    await reload();
    const again = build();
    if (again == null) throw e;
    await send(again);
  }
  await reload();
}

/**
 * The slice of a virtual grid to draw: the rows in view plus `margin` rows
 * either side. Rows are `rowPx` apart (cell and gap); `top` is the scroll
 * offset past the grid's top padding.
 */
export function visibleRows({ count, cols, top, height, rowPx, margin = 1 }) {
  const rows = Math.ceil(count / Math.max(1, cols));
  const first = Math.max(0, Math.floor(top / rowPx) - margin);
  const last = Math.min(rows, Math.ceil((top + height) / rowPx) + margin);
  return { rows, first, last: Math.max(first, last), start: first * cols, end: Math.min(count, Math.max(first, last) * cols) };
}
