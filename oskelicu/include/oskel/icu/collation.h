#pragma once

// Unicode collation: the root locale (`und`) with the library's default attributes (tertiary
// strength, non-ignorable punctuation, no normalisation beyond what canonical equivalence needs),
// built from the library's compiled-in data. Each thread owns one collator, opened on its first
// comparison and closed when the thread ends; collators are never shared, so comparisons on
// different threads need no lock.
//
// Texts made only of ASCII bytes are compared without calling the library, on weights taken from
// the root collator once per process; that shortcut gives exactly the library's answer (the
// tables are refused, and the library used, if the collator's data ever breaks the assumptions
// they rest on: one collation element per ASCII character and no contraction among ASCII
// characters).

#include <string_view>

namespace oskel::icu {

// -1, 0 or 1 by the root collation alone: texts it ranks equal (canonically equivalent forms,
// texts differing only in ignorable control characters) give 0 even when their bytes differ.
// Ill-formed UTF-8 is read with replacement characters; never fails. Opening the calling thread's
// collator cannot fail with compiled-in data; if the library reports a failure anyway the program
// stops.
int collated_compare(std::string_view a, std::string_view b);

// The engine's text order: the collation above and, for texts it ranks equal, byte order
// (bytes as unsigned values over the shorter length, then the shorter text first). Only texts
// with identical bytes are equal.
int text_order(std::string_view a, std::string_view b);

// The same comparison always through the library (no ASCII shortcut), for checks and
// measurements of the shortcut.
int library_collated_compare(std::string_view a, std::string_view b);

// True once the calling thread has opened its collator.
bool thread_has_collator();

}  // namespace oskel::icu
