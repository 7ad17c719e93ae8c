#pragma once

// The page's script values as the bridge rules read them. The web view hands a message body over as a typed
// script value; it is converted here directly, never through JSON text, so the rules still see what the page
// sent: every number a double (NaN, infinities and -0 included), Booleans apart from numbers, null apart from
// a missing key.

#include "base/Json.h"

#include <jsc/jsc.h>

#include <cstddef>
#include <optional>
#include <string>

namespace pellomar::ToolsBridgePolicy {

// Nesting deeper than this, or a value that refers to itself, refuses the whole value.
inline constexpr std::size_t maxPageValueDepth = 64;
// Values shared by reference are copied each time they appear; past this many values the whole value is
// refused, so a small page object cannot make the conversion run away.
inline constexpr std::size_t maxPageValueCount = 200'000;
// The UTF-8 bytes of all strings and keys together; a string counts at each place it appears, as each becomes a
// copy. Far above any request the rules take: 1,000 call-prompt projects with names of 200 four-byte characters
// come to less than 1 MB.
inline constexpr std::size_t maxPageValueBytes = 16 * 1024 * 1024;

// null and undefined give null; a property whose value is undefined is left out (an absent key); an array
// hole or undefined element gives null; strings keep every code unit (U+0000 included) as UTF-8; arrays give
// arrays; other objects give objects of their own enumerable properties. Nothing for values past the limits
// above or of a kind a message cannot carry, and nothing when any string or key cannot be read whole (an
// unpaired surrogate; U+0000 in a key) or reading a property throws: a value is never shortened. No exception
// is left pending in the value's context.
std::optional<Json> pageValue(JSCValue* value);

// A script expression for the page scripts: a function of a message that is true when the web view can deliver
// it and it stays within the nesting and value limits above. A message the web view cannot carry (a function, a
// symbol, a page element, nesting thousands deep) is never delivered, and its call would never settle.
std::string pageMessageCheck();

} // namespace pellomar::ToolsBridgePolicy
