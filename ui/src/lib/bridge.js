// Page side of the shell's IPC bridge. The shell injects window.__RUZE__ before
// the page loads; everything here goes through it.

function native() {
  const b = typeof window !== "undefined" ? window.__RUZE__ : undefined;
  if (!b) throw new Error("native bridge is not available");
  return b;
}

/** Invokes a backend command; resolves with its result, rejects with its error text. */
export function invoke(name, args = {}) {
  try {
    return Promise.resolve(native().invoke(name, args ?? {}));
  } catch (e) {
    return Promise.reject(String(e?.message ?? e));
  }
}

/**
 * Subscribes a handler to a backend event. Resolves to a function that
 * unsubscribes again. The handler receives {event, id, payload}.
 */
export async function listen(event, handler) {
  const b = native();
  const callbackId = b.transformCallback((ev) => {
    handler(typeof ev === "string" ? JSON.parse(ev) : ev);
  });
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (e) {
    b.unregisterCallback(callbackId);
    throw e;
  }
  return () => {
    b.unregisterCallback(callbackId);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** The application's version text. */
export function getAppVersion() {
  return invoke("plugin:app|version", {});
}
