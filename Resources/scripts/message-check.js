// The page scripts' check of a message before they post it: the copy to post, or undefined when the application
// could not be sent it or would refuse it. The web view never delivers a message holding a function, a symbol or
// an object it cannot clone (a page element, the window, a promise), nor one nested tens of thousands of levels
// deep, so the call would never settle; the application refuses what is past its limits. The check reads the
// message with the application's own reader (page-value.js), so it refuses exactly that.
//
// What is posted is the web view's copy that was checked: a getter is read once, when the copy is made, so a
// page cannot show the check one value and the web view another.
(() => {
  // Taken at document start, so page scripts that replace them later do not change the check.
  const clone = structuredClone;
  const read = __PELLOMAR_PAGE_VALUE_READER__;

  return (message) => {
    try {
      // The original first: past the limits it is refused before the web view copies all of it.
      if (read(message) === null) return undefined;
      const copy = clone(message); // throws for what the web view cannot carry
      return read(copy) === null ? undefined : copy;
    } catch (_) {
      return undefined; // a getter threw, or the value cannot be cloned
    }
  };
})()
