// The Endpoints editor's rules: entry titles, the body check and the filter cycle.

export const FILTERS = [
  ["both", "Both"],
  ["video_only", "Video only"],
  ["audio_only", "Audio only"],
];

export const TOKENS = [
  "{{CLIP_NAME}}",
  "{{CLIP_UUID}}",
  "{{SCENE_HUMAN_NAME}}",
  "{{SCENE_UUID}}",
  "{{DORV_IP}}",
  "{{EVENT_TYPE}}",
  "{{CLIP_TYPE}}",
];

const filterIndex = (filter) => FILTERS.findIndex(([v]) => v === (filter ?? "both"));

export function filterLabel(filter) {
  const i = filterIndex(filter);
  return i >= 0 ? FILTERS[i][1] : String(filter);
}

/** 0, 1 or 2: where the switch's thumb sits. */
export function filterPosition(filter) {
  return Math.max(0, filterIndex(filter));
}

/** The next filter of the cycle; an unknown value goes back to "both". */
export function nextFilter(filter) {
  const i = filterIndex(filter);
  return i < 0 ? "both" : FILTERS[(i + 1) % FILTERS.length][0];
}

export function endpointTitle(ep) {
  const name = String(ep?.name ?? "").trim();
  if (name) return name;
  const url = String(ep?.url ?? "").trim();
  return url || "New endpoint";
}

/** null when the body is blank or parses as JSON, else the parser's message. */
export function bodyError(body) {
  const text = String(body ?? "");
  if (text.trim() === "") return null;
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return String(e?.message ?? e);
  }
}

export function newEndpoint(uuid = () => crypto.randomUUID()) {
  return { id: uuid(), name: "", url: "", body: "", filter: "both" };
}

/** The record as update_endpoints takes it, whatever else the loaded one carried. */
export function endpointRecord(ep) {
  return {
    id: String(ep.id),
    name: String(ep.name ?? ""),
    url: String(ep.url ?? ""),
    body: String(ep.body ?? ""),
    filter: ep.filter ?? "both",
  };
}
