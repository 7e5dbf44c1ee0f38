/*
 * Returns the injected page script as raw text. The script exits if the bridge object already
 * exists or the message handler is absent. call posts JSON and parses the reply text, throwing
 * when the reply has an "error" key. emit ignores any rejection. __deliver runs each subscriber
 * and logs its exceptions without stopping the others.
 */
#include "shell/bridge_script.h"

namespace shell {

std::string_view BridgeUserScript() {
  // The frozen bridge is defined with Object.defineProperty without writable, so the page cannot
  // replace or alter it.
  return R"js((() => {
  if (window.__tovraBridge || !window.webkit || !window.webkit.messageHandlers.tovraBridge) return;
  const handler = window.webkit.messageHandlers.tovraBridge;
  const send = (message) => new Promise((resolve) => resolve(handler.postMessage(JSON.stringify(message))));
  const subscribers = [];
  const bridge = {
    call(method, args) {
      return send({ kind: "call", method: String(method), args: args === undefined ? [] : args })
        .then((text) => {
          const reply = JSON.parse(text);
          if (Object.prototype.hasOwnProperty.call(reply, "error")) throw new Error(reply.error);
          return reply.result;
        });
    },
    emit(name, data) {
      send({ kind: "event", name: String(name), data: data === undefined ? null : data }).catch(() => {});
    },
    subscribe(fn) {
      if (typeof fn === "function") subscribers.push(fn);
    },
    __deliver(name, data) {
      for (const fn of subscribers) {
        try {
          fn(name, data);
        } catch (err) {
          console.error("program event handler failed:", err);
        }
      }
    },
  };
  Object.defineProperty(window, "__tovraBridge", { value: Object.freeze(bridge) });
})();
)js";
}

}  // namespace shell
