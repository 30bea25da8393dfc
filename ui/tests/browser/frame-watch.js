// Runs in a page: records every frame a video presents, from its first, in window.__frames as
// {t: media time, visible: whether the element was visible then, rgb: its centre pixel}. Shared
// by the page tests and the real window's tests (which read this file), so kept free of imports.
export function watchVideoFrames() {
  window.__frames = [];
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const follow = (v) => {
    if (!v.requestVideoFrameCallback) return;
    const onFrame = (_now, meta) => {
      let rgb;
      try {
        ctx.drawImage(v, v.videoWidth / 2, v.videoHeight / 2, 1, 1, 0, 0, 1, 1);
        rgb = [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      } catch (e) {
        rgb = String(e);
      }
      const visible = getComputedStyle(v).visibility !== "hidden" && v.isConnected;
      window.__frames.push({ t: meta.mediaTime, visible, rgb });
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  };
  new MutationObserver((list) => {
    for (const m of list)
      for (const n of m.addedNodes) {
        if (n.nodeName === "VIDEO") follow(n);
        else for (const v of n.querySelectorAll?.("video") ?? []) follow(v);
      }
  }).observe(document, { childList: true, subtree: true });
}
