/*
 * Builds the script through which the page calls the application and hears its events. A call
 * posts the key, the command and its arguments, the last already turned into JSON text, and the
 * first character of the answer settles the promise: "1" resolves with the value, "2" names a
 * large answer to fetch, whose text is then settled the same way, and anything else throws the
 * value. Events arrive through __dispatch, which finds the callback by the number
 * transformCallback gave out.
 */
#include "shell/gui/bridge_script.h"

#include <nlohmann/json.hpp>

namespace ruze::shell {

namespace {

// Everything the bridge needs is taken at document start, before any page script runs, so that
// a page script cannot swap postMessage or JSON.stringify to read the key.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  const KEY = __KEY__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ruze;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fetchAnswer = window.fetch.bind(window);
  const callbacks = new Map();
  let nextCallback = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify([KEY, String(cmd), stringify(args === undefined || args === null ? {} : args)]);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(function (answer) {
      const text = String(answer);
      // A large answer waits to be fetched: read as bytes here, it never becomes a string on
      // the application's main thread.
      if (text[0] !== "2") return settle(text);
      return fetchAnswer("ruze://app/page-answer/" + text.slice(1), { cache: "no-store" }).then(function (r) {
        if (!r.ok) throw "the answer was lost before the page fetched it";
        return r.text();
      }).then(settle);
    });
  }

  function settle(text) {
    const value = parse(text.slice(1));
    if (text[0] === "1") return value;
    throw value;
  }

  const api = Object.freeze({
    invoke: invoke,
    transformCallback: function (fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) {
      callbacks.delete(id);
    },
    __dispatch: function (id, eventText) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(parse(eventText));
    },
  });
  Object.defineProperty(window, "__RUZE__", { value: api, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& invoke_key) {
    std::string script = kScript;
    // The marker must stay in the script: without it find returns npos and replace throws
    // std::out_of_range. Only its first occurrence is filled in.
    const std::string marker = "__KEY__";
    // dump() adds the quotes and escapes, so a key abc gives const KEY = "abc"; and the script
    // needs no quotes of its own.
    script.replace(script.find(marker), marker.size(), nlohmann::json(invoke_key).dump());
    return script;
}

}  // namespace ruze::shell
