#pragma once

// Bodies of the text built-ins. Each takes its arguments as owned values (released on every
// path), never sees an undefined argument, and answers a value or undefined (the absent value),
// never an error. Texts must be strings (any of the three forms): numbers are never turned into
// text, nor text into numbers; any other kind gives undefined. Indexes and lengths count
// characters (Unicode scalar values), never bytes; an index result is a decimal of scale 0 and a
// text that is not found gives undefined. The _ci forms compare code point by code point under
// simple case folding (no multi-character folding, no normalisation, no locale).
//
// String results of at most 15 bytes are inline, longer ones owned; only `substring` answers with
// a view, when its text is a view. needs_escape: `concat` sets it when either argument had it;
// `substring`, `tolower`, `toupper` keep the text's flag; `replace`, `replace_ci` always set it.

#include "oskel/value/value/value.h"

namespace oskel::value {

Value fn_concat(Value a, Value b);
Value fn_contains(Value text, Value pattern);
Value fn_contains_ci(Value text, Value pattern);
Value fn_startswith(Value text, Value prefix);
Value fn_startswith_ci(Value text, Value prefix);
Value fn_endswith(Value text, Value suffix);
Value fn_endswith_ci(Value text, Value suffix);
// First / last occurrence; an empty pattern gives 0 / the character count.
Value fn_indexof(Value text, Value pattern);
Value fn_indexof_ci(Value text, Value pattern);
Value fn_lastindexof(Value text, Value pattern);
Value fn_lastindexof_ci(Value text, Value pattern);
// Every non-overlapping occurrence, left to right; an empty pattern inserts the replacement
// before every character and once at the end.
Value fn_replace(Value text, Value pattern, Value replacement);
Value fn_replace_ci(Value text, Value pattern, Value replacement);
// Characters from `start` (an integral decimal fitting 64 bits), `length` of them or, when
// `length` is null, up to the end; fewer when the text ends first; undefined when start is past
// the character count.
Value fn_substring(Value text, Value start, Value length);
Value fn_tolower(Value text);
Value fn_toupper(Value text);
// Two strings: same character count and every pair equal ignoring case. Otherwise structural
// value equality (eq_ci(1, 1) is true, eq_ci('1', 1) false).
Value fn_eq_ci(Value a, Value b);
Value fn_ne_ci(Value a, Value b);

}  // namespace oskel::value
