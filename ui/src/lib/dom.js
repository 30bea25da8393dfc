const NON_TEXT_INPUTS = new Set([
  "button", "checkbox", "radio", "range", "color", "file", "submit", "reset", "image", "hidden",
]);

/** True when keys and pastes on this target belong to a text field. */
export function isTextTarget(target) {
  if (!target || typeof target !== "object") return false;
  const tag = target.tagName;
  if (tag === "TEXTAREA") return true;
  if (tag === "INPUT") return !NON_TEXT_INPUTS.has(String(target.type || "text").toLowerCase());
  return Boolean(target.isContentEditable);
}

/** Key handling of an inline name field: Enter commits, Escape cancels without reaching the page. */
export function editKeys(commit, cancel) {
  return (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit();
    } else if (e.key === "Escape") {
      e.stopPropagation();
      cancel();
    }
  };
}

/**
 * Runs `fn` once the page has painted the current DOM: a size observer reports
 * during the next rendering step, and a message posted from there arrives after
 * the paint. Neither is a timer, so it works the same under a paused test clock.
 */
export function afterPaint(el, fn) {
  if (!el) return;
  const observer = new ResizeObserver(() => {
    observer.disconnect();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      fn();
    };
    channel.port2.postMessage(null);
  });
  observer.observe(el);
}

/** Now, on the clock that input events' timeStamp uses. */
export const eventStamp = () => new Event("stamp").timeStamp;
