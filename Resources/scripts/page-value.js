// Reads a page value for the application in one pass inside the engine, and gives it as one text the application
// decodes, or null when the application refuses it. Reading value by value through the engine's interface costs
// microseconds each, which adds up to seconds for a message the page may post in a loop.
//
// The text: "n" null (also undefined), "t" and "f", "d" number ";" (the engine's own shortest text, "-0" for
// negative zero), "s" string, "[" values "]", "{" (string value)... "}", where a string (value or key) is its
// length in UTF-16 units, ":" and its characters.
//
// An object reached by many paths is read once: its text, and what it adds to the limits at every place it
// appears, are kept by identity, so a small page object that doubles at each level costs a few hundred steps,
// not billions, before the limits refuse it. The limits count what the application would copy: every value, and
// the UTF-8 bytes of every string and key, at each place they appear.
//
// The page scripts run the same reader on what they are about to post, so they refuse exactly what the
// application would.
(() => {
  "use strict";
  const maxDepth = __PELLOMAR_MAX_DEPTH__;
  const maxValues = __PELLOMAR_MAX_VALUES__;
  const maxBytes = __PELLOMAR_MAX_BYTES__;
  const keysOf = Object.keys;
  const isArray = Array.isArray;
  const same = Object.is;
  const MapType = Map;
  const StringType = String;
  const wellFormed = (text) => text.isWellFormed();

  return (root) => {
    // Object -> [text, values, bytes, levels below it]; null while it is being read (met again: a cycle).
    const known = new MapType();
    const refused = {};
    let values = 0;
    let bytes = 0;
    let levels = 0; // levels below the value just read

    const string = (text) => {
      const length = text.length;
      // Every unit is at least one byte: a string past the budget is refused before its characters are read.
      if (length > maxBytes - bytes || !wellFormed(text)) throw refused; // an unpaired surrogate is not whole
      let size = length;
      for (let index = 0; index < length; ++index) {
        const unit = text.charCodeAt(index);
        if (unit >= 0x80) size += unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 1 : 2; // a pair is 4
      }
      bytes += size;
      if (bytes > maxBytes) throw refused;
      return length + ":" + text;
    };

    const read = (value, depth) => {
      if (depth > maxDepth || ++values > maxValues) throw refused;
      levels = 0;
      switch (typeof value) {
      case "undefined":
        return "n";
      case "boolean":
        return value ? "t" : "f";
      case "number":
        return "d" + (same(value, -0) ? "-0" : StringType(value)) + ";";
      case "string":
        return "s" + string(value);
      case "object":
        if (value === null) return "n";
        break;
      default:
        throw refused; // a function, a symbol, a big integer
      }

      const entry = known.get(value);
      if (entry === null) throw refused;
      if (entry !== undefined) {
        values += entry[1] - 1; // this place was counted above
        bytes += entry[2];
        if (values > maxValues || bytes > maxBytes || depth + entry[3] > maxDepth) throw refused;
        levels = entry[3];
        return entry[0];
      }
      known.set(value, null);
      const valuesBefore = values - 1;
      const bytesBefore = bytes;
      let below = 0;
      let text;
      if (isArray(value)) {
        const length = value.length;
        if (length > maxValues) throw refused;
        text = "[";
        for (let index = 0; index < length; ++index) {
          text += read(value[index], depth + 1); // a hole or undefined reads as null
          if (levels + 1 > below) below = levels + 1;
        }
        text += "]";
      } else {
        const keys = keysOf(value);
        if (keys.length > maxValues) throw refused;
        text = "{";
        for (const key of keys) {
          // A key that a C string would cut short could hide which keys a request holds.
          if (key.indexOf("\0") !== -1) throw refused;
          const name = string(key);
          const element = value[key];
          if (element === undefined) continue; // an undefined property is an absent key
          text += name + read(element, depth + 1);
          if (levels + 1 > below) below = levels + 1;
        }
        text += "}";
      }
      known.set(value, [text, values - valuesBefore, bytes - bytesBefore, below]);
      levels = below;
      return text;
    };

    try {
      return read(root, 0);
    } catch (_) {
      return null; // past a limit, of a kind a message cannot carry, or a getter threw
    }
  };
})()
