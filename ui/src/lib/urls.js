// URL forms for the local HTTP API. Paths here are POSIX paths: "\" is an
// ordinary file-name character, and every path segment is percent-encoded so
// that names with "#", "?", "%" or spaces reach the server intact.

/** The /files path of a file-system path: absolute, each segment percent-encoded. */
export function toFilesPath(path) {
  const text = String(path ?? "");
  const rel = text.startsWith("/") ? text.slice(1) : text;
  return "/" + rel.split("/").map(encodeURIComponent).join("/");
}

export function apiBase(port) {
  return "http://localhost:" + port;
}

export function fileUrl(port, path) {
  return apiBase(port) + "/files" + toFilesPath(path);
}

export function thumbnailUrl(port, item) {
  if (!item?.thumbnail_path) return null;
  return fileUrl(port, item.thumbnail_path) + "?v=" + (item.thumbnail_version ?? 0);
}

export function previewFrameUrl(port, nowMs = Date.now()) {
  return apiBase(port) + "/preview/frame?t=" + nowMs;
}

export function startUri(port, clipId) {
  return apiBase(port) + "/start/" + encodeURIComponent(clipId);
}
