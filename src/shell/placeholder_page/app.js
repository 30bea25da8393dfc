// Stand-in page until the real interface is built: shows what the library holds.
(async () => {
  const status = document.getElementById("status");
  const bridge = window.__RUZE__;
  if (!bridge) {
    status.textContent = "native bridge missing";
    return;
  }
  try {
    const state = await bridge.invoke("get_full_state", {});
    const scenes = (state && state.scenes) ? state.scenes.length : 0;
    const media = (state && state.media) ? state.media.length : 0;
    status.textContent = `${scenes} scene(s), ${media} clip(s)`;
  } catch (e) {
    status.textContent = `get_full_state failed: ${typeof e === "string" ? e : JSON.stringify(e)}`;
  }
  try {
    document.getElementById("version").textContent = "version " + await bridge.invoke("plugin:app|version", {});
  } catch (e) {}
})();
