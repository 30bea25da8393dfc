const pad2 = (n) => String(n).padStart(2, "0");

/** mm:ss with whole seconds; "--:--" for a missing or non-finite time. */
export function mmss(secs) {
  if (secs == null || !Number.isFinite(secs)) return "--:--";
  const whole = Math.max(0, Math.floor(secs));
  return pad2(Math.floor(whole / 60)) + ":" + pad2(whole % 60);
}

/** 24-hour HH:MM:SS of a local time. */
export function hhmmss(date) {
  const d = date instanceof Date ? date : new Date(date);
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

/** The body text of the exit-with-jobs dialog. */
export function exitJobsText(count) {
  return [
    String(count),
    "background job" + (count === 1 ? " is" : "s are"),
    "still running",
    "(proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?",
  ].join(" ");
}
