// The page's door to the application: window.pellomarMac.call(action, payload) posts one message and returns the
// promise that the application's reply settles. Runs at document start in the main frame only; the application
// fills in the placeholders before it installs the script.
(() => {
  "use strict";
  const origin = __PELLOMAR_ORIGIN__;
  // Proves to the application that a message comes from this script. It lives only in this closure, and the
  // message handler's postMessage is taken before any page script runs, so neither a later page script nor a
  // subframe's own handler can produce it.
  const frameToken = __PELLOMAR_FRAME_TOKEN__;
  if (location.origin !== origin || location.protocol !== "https:") return;
  let handler;
  try {
    handler = window.webkit.messageHandlers.pellomarMac;
  } catch (_) {
    return;
  }
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const checked = __PELLOMAR_MESSAGE_CHECK__; // see message-check.js
  const PromiseType = Promise;
  const ErrorType = Error;
  const call = function call(action, payload = {}) {
    // A message the web view would never deliver, or the application refuse, gets the answer the application
    // gives a payload it cannot read.
    const message = checked({ action, payload });
    if (message === undefined) return PromiseType.reject(new ErrorType("Invalid Mac tools request."));
    return post({ action: message.action, payload: message.payload, frameToken });
  };
  Object.defineProperty(window, "pellomarMac", { value: Object.freeze({ call }) });
})();
