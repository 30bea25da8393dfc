import { get } from "svelte/store";
import { messages as messagesStore, messagesOpen as openStore } from "./stores.js";

export const MAX_MESSAGES = 200;
export const AUTO_CLOSE_MS = 8000;
export const FRESH_MS = 1200;

export const SEVERITY_COLOURS = {
  info: "#4a8fff",
  warning: "#e0b020",
  error: "#e06c75",
};

/**
 * The operator log and its panel rules. New notices open the panel; an
 * informational one closes it again after a while unless the operator pinned
 * it open or a warning or error arrived since it last opened by itself.
 */
export function createMessageLog({
  messages = messagesStore,
  open = openStore,
  timers = globalThis,
  now = () => new Date(),
} = {}) {
  let nextId = 1;
  let pinned = false;
  let sticky = false;
  let autoClose = null;

  const cancelAutoClose = () => {
    if (autoClose !== null) timers.clearTimeout(autoClose);
    autoClose = null;
  };

  /**
   * `panel: false` logs the notice without opening the panel: for what the operator caused
   * themselves (a refused key) and was told of where they looked, so that nothing covers the grid.
   */
  function pushMessage(notice = {}, { panel = true } = {}) {
    const id = nextId++;
    const severity = notice.severity ? String(notice.severity) : "info";
    const entry = {
      id,
      ts: now(),
      source: notice.source == null ? "" : String(notice.source),
      severity,
      message: notice.message == null ? "" : String(notice.message),
      fresh: true,
    };
    messages.update((list) => {
      const next = [...list, entry];
      return next.length > MAX_MESSAGES ? next.slice(next.length - MAX_MESSAGES) : next;
    });
    timers.setTimeout(() => {
      messages.update((list) =>
        list.map((m) => (m.id === id && m.fresh ? { ...m, fresh: false } : m)),
      );
    }, FRESH_MS);

    if (!panel) return;
    if (!get(open)) sticky = false;
    if (severity === "error" || severity === "warning") sticky = true;
    open.set(true);
    cancelAutoClose();
    if (!sticky && !pinned) {
      autoClose = timers.setTimeout(() => {
        autoClose = null;
        open.set(false);
        sticky = false;
      }, AUTO_CLOSE_MS);
    }
  }

  function toggleMessages() {
    cancelAutoClose();
    const nowOpen = !get(open);
    open.set(nowOpen);
    pinned = nowOpen;
    if (!nowOpen) sticky = false;
  }

  function closeMessages() {
    cancelAutoClose();
    open.set(false);
    pinned = false;
    sticky = false;
  }

  function clearMessages() {
    messages.set([]);
  }

  return {
    pushMessage,
    toggleMessages,
    closeMessages,
    clearMessages,
    get pinned() {
      return pinned;
    },
    get sticky() {
      return sticky;
    },
  };
}

/**
 * The text that replaces a copy from the log: for every touched line its time,
 * source and message, trimmed, empty parts left out, joined by spaces; the
 * lines joined by line breaks.
 */
export function copyText(lines) {
  return lines
    .map((parts) =>
      parts
        .map((p) => String(p ?? "").trim())
        .filter((p) => p !== "")
        .join(" "),
    )
    .join("\n");
}

const log = createMessageLog();
export const { pushMessage, toggleMessages, closeMessages, clearMessages } = log;

/**
 * A handler for a page action's rejection: the operator reads "{action} failed:
 * {the backend's text}" in the log under `source`; the console keeps the error.
 */
export function failureNotice(source, action, push = pushMessage) {
  return (e) => {
    console.error(`[${action}]`, e);
    push({ source, severity: "error", message: `${action} failed: ${String(e?.message ?? e)}` });
  };
}
