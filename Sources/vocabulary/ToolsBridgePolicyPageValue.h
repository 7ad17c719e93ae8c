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
#include <string_view>

namespace pellomar::ToolsBridgePolicy {

// Nesting deeper than this, or a value that refers to itself, refuses the whole value.
inline constexpr std::size_t maxPageValueDepth = 64;
// Values shared by reference are copied at each place they appear; past this many values the whole value is
// refused. The largest request the rules take, a call-prompt context of 1,000 projects, holds about 3,000.
inline constexpr std::size_t maxPageValueCount = 10'000;
// The UTF-8 bytes of all strings and keys together; a string counts at each place it appears, as each becomes a
// copy. 1,000 call-prompt projects with names of 200 four-byte characters come to less than 1 MB; the rules count
// a name's characters as clusters, so names heavy with combining marks can pass this, and are refused whole.
inline constexpr std::size_t maxPageValueBytes = 2 * 1024 * 1024;
// Both limits keep what one message costs the main thread to tens of milliseconds.

// null and undefined give null; a property whose value is undefined is left out (an absent key); an array
// hole or undefined element gives null; strings keep every code unit (U+0000 included) as UTF-8; arrays give
// arrays; other objects give objects of their own enumerable properties. Nothing for values past the limits
// above or of a kind a message cannot carry, and nothing when any string or key cannot be read whole (an
// unpaired surrogate; U+0000 in a key) or reading a property throws: a value is never shortened. No exception
// is left pending in the value's context.
// The value is read in one pass inside its own engine, each object once however many paths reach it.
std::optional<Json> pageValue(JSCValue* value);

// The text the page-value reader (Resources/scripts/page-value.js) writes, decoded: the value pageValue gives for
// it. Nothing when the text is not whole (a cut or unknown tag, a string that is not well-formed UTF-8 or not of
// its stated length, trailing text) or its value is past the limits above, which it counts as the reader does: a
// reader that the page has tampered with still cannot hand the rules more.
std::optional<Json> pageValueFromText(std::string_view text);

// A script expression for the page scripts: a function of a message that gives the web view's copy of it to post,
// or undefined when the web view cannot deliver it or pageValue would refuse it. A message the web view cannot
// carry (a function, a symbol, a page element, nesting thousands deep) is never delivered, and its call would
// never settle. The copy is what was checked: a getter is not read again when it is posted.
std::string pageMessageCheck();

// Fills a page script's placeholder, which the script must name exactly once, with its value.
void fillPlaceholder(std::string& script, std::string_view placeholder, std::string_view value);

} // namespace pellomar::ToolsBridgePolicy
