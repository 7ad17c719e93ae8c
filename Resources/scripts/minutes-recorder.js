// window.plMinutesRecorder: the Minutes recorder of the page. Each member posts one Minutes action through the
// application's message handler, with a time-out and a limit on pending calls; onEvent polls the watch action.
// Runs at document start in the main frame only; the application fills in the placeholders.
(() => {
  "use strict";
  const origin = __PELLOMAR_ORIGIN__;
  const frameToken = __PELLOMAR_FRAME_TOKEN__; // see pellomar-mac.js
  const callTimeoutMs = __PELLOMAR_CALL_TIMEOUT_MS__;
  const uploadTimeoutMs = __PELLOMAR_UPLOAD_TIMEOUT_MS__;
  const pollDelayMs = __PELLOMAR_POLL_DELAY_MS__;
  const maxPending = 32;

  const allowed = () => window.top === window && location.origin === origin && location.protocol === "https:";
  if (!allowed()) return;
  let handler;
  try {
    handler = window.webkit.messageHandlers.pellomarMac;
  } catch (_) {
    handler = undefined;
  }
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const checked = __PELLOMAR_MESSAGE_CHECK__; // see message-check.js

  // Taken now, so page scripts that replace them later do not change how the recorder behaves.
  const PromiseType = Promise;
  const ErrorType = Error;
  const EventType = Event;
  const startTimer = setTimeout.bind(window);
  const stopTimer = clearTimeout.bind(window);
  const dispatch = window.dispatchEvent.bind(window);

  const pending = new Map();
  let sequence = 0;
  const listeners = new Set();
  let pollTimer = null;
  let polling = false;
  let lastEvent = null;

  const failure = (code, message) => {
    const error = new ErrorType(message);
    error.code = code;
    return error;
  };

  const call = (action, payload = {}) =>
    new PromiseType((resolve, reject) => {
      if (!allowed()) {
        reject(failure("bridge_changed", "The recorder connection changed."));
        return;
      }
      if (pending.size >= maxPending) {
        reject(failure("busy", "The recorder is busy."));
        return;
      }
      // The web view would never deliver it, and the call would wait out its time-out.
      const message = checked({ action, payload });
      if (message === undefined) {
        reject(failure("invalid_request", "The request holds a value that cannot be sent to the recorder."));
        return;
      }
      const number = ++sequence;
      const end = (settle) => {
        if (!pending.has(number)) return; // already ended: a late reply is dropped
        stopTimer(pending.get(number));
        pending.delete(number);
        settle();
      };
      const timer = startTimer(
        () => end(() => reject(failure("timeout", "Check the recorder status before trying again."))),
        action === "minutesUpload" ? uploadTimeoutMs : callTimeoutMs
      );
      pending.set(number, timer);
      let reply;
      try {
        reply = post({ action: message.action, payload: message.payload, frameToken });
      } catch (error) {
        end(() => reject(error));
        return;
      }
      reply.then(
        (value) => end(() => resolve(value)),
        (error) => {
          const text = error && error.message !== undefined ? String(error.message) : String(error);
          const code = ["microphone_denied", "bridge_changed"].find((candidate) => text.includes(candidate));
          end(() => reject(code ? failure(code, text) : error));
        }
      );
    });

  const poll = async () => {
    if (polling || listeners.size === 0) return;
    polling = true;
    try {
      const events = await call("minutesWatch", {});
      for (const event of events) {
        const key = event.localId + ":" + event.type;
        if (key === lastEvent || listeners.size === 0) continue;
        lastEvent = key;
        if (event.type === "uploaded") {
          dispatch(new EventType("pl:minutes-recorder-ready"));
          continue;
        }
        for (const listener of Array.from(listeners)) {
          try {
            listener(event);
          } catch (_) {
            // one listener's failure is not the others'
          }
        }
      }
    } catch (_) {
      // a failed poll is retried by the next one
    } finally {
      polling = false;
      if (listeners.size > 0) pollTimer = startTimer(poll, pollDelayMs);
    }
  };

  const onEvent = (listener) => {
    listeners.add(listener);
    if (listeners.size === 1) poll();
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && pollTimer !== null) {
        stopTimer(pollTimer);
        pollTimer = null;
      }
    };
  };

  const nothing = () => undefined;
  const recorder = Object.freeze({
    isAvailable: () => allowed(),
    status: () => call("minutesStatus", {}),
    start: (options = {}) => {
      const payload = { projectCode: options.projectCode };
      if (options.targetNoteId !== undefined) payload.targetNoteId = options.targetNoteId;
      if (options.meetingDate !== undefined) payload.meetingDate = options.meetingDate;
      return call("minutesStart", payload);
    },
    stop: () => call("minutesStop", {}),
    upload: (localId, endpointUrl) => call("minutesUpload", { localId, endpointUrl }),
    discard: (localId) => call("minutesDiscard", { localId }).then(nothing),
    listUnsent: () => call("minutesListUnsent", {}),
    permission: () => call("minutesPermission", {}),
    openMicrophoneSettings: () => call("minutesOpenMicrophoneSettings", {}).then(nothing),
    signOut: () => call("minutesSignOut", {}).then(nothing),
    setCallPromptContext: (context) => call("minutesCallPromptContext", context),
    onEvent,
  });
  Object.defineProperty(window, "plMinutesRecorder", { value: recorder });
})();
