// The Settings panel's record, its number fields and its maintenance texts.

export function initialForm() {
  return {
    announce_name: "",
    download_path: "",
    proxy_media_path: "",
    thumbnail_cache_path: "",
    api_port: 7878,
    proxy_encoder: "libx264",
    output_width: 1920,
    output_height: 1080,
    qzm_video_codec: "raw",
    qzm_bitrate_kbps: 8000,
    qzm_gop_size: 30,
    qzm_fec_n: 4,
    ndi_enabled: false,
    warn_jobs_at_exit: true,
  };
}

/** The number fields with the largest value their stored kind holds. */
export const NUMBER_FIELDS = {
  api_port: 65535,
  output_width: 4294967295,
  output_height: 4294967295,
  qzm_bitrate_kbps: 4294967295,
  qzm_gop_size: 4294967295,
  qzm_fec_n: 255,
};

/** The bounds a number field offers for its arrows: while it is typed, a value outside them is not saved yet. */
export const FIELD_BOUNDS = {
  api_port: [1024, 65535],
  output_width: [320, 7680],
  output_height: [240, 4320],
  qzm_bitrate_kbps: [500, 100000],
  qzm_gop_size: [1, 300],
};

/**
 * A number field saves when typing has settled on a value within its bounds, or when the
 * operator leaves it: a pause between two keys of "6000" on a busy page must not store 60 or
 * 600 (each a reconfiguration of the link).
 */
export const NUMBER_SETTLE_MS = 1500;

export const withinBounds = (key, value) => {
  const b = FIELD_BOUNDS[key];
  return !b || (value >= b[0] && value <= b[1]);
};

export const FEC_CHOICES = [
  [1, "Off"],
  [2, "High — 50% overhead"],
  [4, "Medium — 25% overhead"],
  [8, "Low — 12.5% overhead"],
];

/**
 * Reads a number field's text. A field being typed can be empty or hold a
 * half-written number; those are never saved, so the answer is either
 * {value} or {error} with the note shown beside the field.
 */
export function readNumberField(key, text) {
  const t = String(text ?? "").trim();
  if (t === "") return { error: "enter a number" };
  if (!/^\d+$/.test(t)) return { error: "enter a whole number" };
  const value = Number(t);
  const max = NUMBER_FIELDS[key];
  if (max != null && value > max) return { error: "at most " + max };
  return { value };
}

/**
 * The form after a successful load: the stored record, the encoder list with a
 * stored encoder that the build does not offer put in front (so it stays
 * selectable), and a link codec that the build cannot send shown as raw.
 */
export function loadedForm(settings, encoders, codecs) {
  const form = initialForm();
  for (const key of Object.keys(form)) if (settings?.[key] != null) form[key] = settings[key];
  const encoderList = Array.isArray(encoders) ? encoders.map(String) : [];
  const codecList = Array.isArray(codecs) ? codecs.map(String) : [];
  if (form.proxy_encoder !== "" && !encoderList.includes(form.proxy_encoder)) {
    encoderList.unshift(form.proxy_encoder);
  }
  if (!codecList.includes(form.qzm_video_codec)) form.qzm_video_codec = "raw";
  return { form, encoders: encoderList, codecs: codecList };
}

/** The codec choices the panel offers: raw always, the others when the build sends them. */
export function codecChoices(codecs) {
  const out = [["raw", "RAW (NV12)"]];
  if (codecs.includes("h264")) out.push(["h264", "H.264"]);
  if (codecs.includes("h265")) out.push(["h265", "H.265 / HEVC"]);
  return out;
}

/** The field a refusal of the backend names ("invalid settings: output_width must …"), or null. */
export function refusedField(text) {
  const m = /^invalid settings: ([a-z_]+)/.exec(String(text ?? ""));
  return m && m[1] in initialForm() ? m[1] : null;
}

const counted = (n, one, many = one + "s") => n + " " + (n === 1 ? one : many);

export function orphanTotal(report) {
  if (!report) return 0;
  return (
    (report.orphan_proxy_count ?? 0) +
    (report.orphan_peak_count ?? 0) +
    (report.orphan_thumb_count ?? 0) +
    (report.orphan_download_count ?? 0)
  );
}

/** The two report lines as pieces {text, tone}; tone "warn", "ok" or "". */
export function scanLines(r) {
  const notIn = r.items_not_in_scenes ?? 0;
  const first = [
    { text: counted(r.scene_count ?? 0, "scene"), tone: "" },
    { text: (r.pool_item_count ?? 0) + " items in pool", tone: "" },
    { text: (r.items_in_scenes ?? 0) + " in scenes", tone: "" },
    notIn > 0
      ? { text: notIn + " not in any scene", tone: "warn" }
      : { text: "all items assigned", tone: "ok" },
  ];
  const count = (n, one, many) => ({ text: counted(n ?? 0, one, many), tone: n > 0 ? "warn" : "" });
  const second = [
    { text: "Orphaned files:", tone: "" },
    count(r.orphan_proxy_count, "proxy", "proxies"),
    count(r.orphan_peak_count, "waveform"),
    count(r.orphan_thumb_count, "thumbnail"),
    count(r.orphan_download_count, "download"),
  ];
  return [first, second];
}

/** The remove button's text, or null when there is nothing to remove. */
export function cleanupButtonText(report) {
  const total = orphanTotal(report);
  const notIn = report?.items_not_in_scenes ?? 0;
  if (total === 0 && notIn === 0) return null;
  const parts = ["Remove"];
  if (total > 0) parts.push(counted(total, "file"));
  if (total > 0 && notIn > 0) parts.push("+");
  if (notIn > 0) parts.push(counted(notIn, "unused item"), "from pool");
  return parts.join(" ");
}

export function cleanupDoneText(report) {
  const files = report?.files_removed ?? 0;
  const items = report?.items_removed ?? 0;
  let text = "Done — " + counted(files, "file") + " deleted";
  if (items > 0) text += ", " + counted(items, "item") + " removed from pool";
  return text + ".";
}
