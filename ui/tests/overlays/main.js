// Test-only page: mounts one overlay, named by ?overlay=, the way the Bay does,
// with props the test hands over in window.__hostProps and can change later.
import { mount } from "svelte";
import Host from "./Host.svelte";

mount(Host, { target: document.getElementById("app") });
