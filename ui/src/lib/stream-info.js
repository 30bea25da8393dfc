// Texts of the Stream Info panel.

export const REFRESH_MS = 1000;

export function codecLabel(codec) {
  if (codec === "h264") return "H.264";
  if (codec === "h265") return "H.265";
  return "RAW (NV12)";
}

/** The FEC row: the overhead is the figure the program reports, not worked out here. */
export function fecText(info) {
  if (!(info?.fec_n > 1)) return null;
  return "N=" + info.fec_n + " · " + info.fec_overhead_pct + "% overhead";
}

export function bitrateText(kbps, locale) {
  return Number(kbps ?? 0).toLocaleString(locale) + " kbps";
}

/** The encoder the program link found, or the greyed stand-in when there is none. */
export function encoderText(info) {
  if (info?.detected_encoder != null) return { text: String(info.detected_encoder), found: true };
  return { text: info?.video_codec === "raw" ? "n/a (raw)" : "detecting...", found: false };
}
