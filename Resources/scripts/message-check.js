// The page scripts' check of a message before they post it: true when the application can be sent it. The web
// view never delivers a message holding a function, a symbol or an object it cannot clone (a page element, the
// window, a promise), nor one nested tens of thousands of levels deep, so the call would never settle. The
// application reads nesting and values only to its own limits, written in here, and refuses anything past them;
// the check stops there too, and never refuses what the application would read.
(() => {
  const maxDepth = __PELLOMAR_MAX_DEPTH__;
  const maxValues = __PELLOMAR_MAX_VALUES__;
  // Taken at document start, so page scripts that replace them later do not change the check.
  const keysOf = Object.keys;
  const isArray = Array.isArray;
  const MapType = Map;
  const clone = structuredClone;

  return (message) => {
    // Objects already walked (a page may share one), with the levels below them; Infinity while being walked.
    const levels = new MapType();
    let values = 0;
    // The levels below the value, or Infinity when the application would refuse it, the way it reads it.
    const walk = (value, depth) => {
      if (depth > maxDepth || ++values > maxValues) return Infinity;
      const type = typeof value;
      if (type === "function" || type === "symbol") return Infinity;
      if (value === null || type !== "object") return 0;
      const known = levels.get(value);
      if (known !== undefined) return depth + known > maxDepth ? Infinity : known;
      levels.set(value, Infinity);
      let below = 0;
      const child = (element) => {
        below = Math.max(below, walk(element, depth + 1) + 1);
        return below !== Infinity;
      };
      if (isArray(value)) {
        if (value.length > maxValues) return Infinity;
        for (let index = 0; index < value.length; ++index) if (!child(value[index])) return Infinity;
      } else {
        const keys = keysOf(value);
        if (keys.length > maxValues) return Infinity;
        for (const key of keys) {
          const element = value[key];
          if (element !== undefined && !child(element)) return Infinity; // an undefined property is left out
        }
      }
      levels.set(value, below);
      return below;
    };
    try {
      if (walk(message, 0) === Infinity) return false;
      clone(message); // throws for what the web view cannot carry
      return true;
    } catch (_) {
      return false; // a getter threw, or the value cannot be cloned
    }
  };
})()
