/*
 * Holds the table of built-in functions, pairing a name with a callable that yields its
 * implementation and with an argument count. Call arity lookup indexes the table by name, and
 * sys_functions_rows turns it into one row per function. The table is built as a new vector on
 * each call and shares no state, so code that looks names up repeatedly keeps its own index, as
 * builtin_functions_by_name does.
 */
#include "oskel/value/functions/builtin_catalogue.h"

#include "oskel/value/functions/datetime.h"
#include "oskel/value/functions/event_id.h"
#include "oskel/value/functions/interval_bucket.h"
#include "oskel/value/functions/message_template.h"
#include "oskel/value/functions/numeric_functions.h"
#include "oskel/value/functions/object_builtins.h"
#include "oskel/value/functions/text_functions.h"
#include "oskel/value/value/conversions.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

// The catalogue's implementation callables: each yields the body F, tagged by F's arity.
template <auto F>
BuiltinImplementation body() {
  // F is a template argument, so each instantiation is a function of its own that needs no
  // captured state to know its body.
  return BuiltinImplementation(F);
}

Value fn_tojson(Value x) { return tojson_value(x); }

}  // namespace

std::vector<BuiltinFunction> builtin_function_catalogue() {
  // The count is written by hand beside the body, so a change to a function's parameters has to be
  // made here too: call_arity answers from this number, not from the function's type. The order of
  // entries is free for lookup by name, but it is the order of the rows below.
  return {
      {"as_number", body<fn_as_number>, 1},
      {"concat", body<fn_concat>, 2},
      {"contains", body<fn_contains>, 2},
      {"contains_ci", body<fn_contains_ci>, 2},
      {"delay", body<fn_delay>, 1},
      {"endswith", body<fn_endswith>, 2},
      {"endswith_ci", body<fn_endswith_ci>, 2},
      {"entries", body<builtin_entries>, 1},
      {"eq_ci", body<fn_eq_ci>, 2},
      {"fromjson", body<fromjson_value>, 1},
      {"indexof", body<fn_indexof>, 2},
      {"indexof_ci", body<fn_indexof_ci>, 2},
      {"interval", body<fn_interval>, 3},
      {"bucket", body<fn_bucket>, 2},
      {"member_ci", body<builtin_member_ci>, 2},
      {"lastindexof", body<fn_lastindexof>, 2},
      {"lastindexof_ci", body<fn_lastindexof_ci>, 2},
      {"length", body<builtin_length>, 1},
      {"make_id", body<fn_make_id>, 2},
      {"names", body<builtin_names>, 1},
      {"ne_ci", body<fn_ne_ci>, 2},
      {"replace", body<fn_replace>, 3},
      {"replace_ci", body<fn_replace_ci>, 3},
      {"round", body<fn_round>, 2},
      {"kiv_arrived", body<fn_kiv_arrived>, 1},
      {"sequence", body<fn_sequence>, 1},
      {"kiv_datepart", body<fn_kiv_datepart>, 3},
      {"kiv_datetime", body<fn_kiv_datetime>, 1},
      {"kiv_id", body<fn_kiv_id>, 1},
      {"kiv_offsetin", body<fn_kiv_offsetin>, 2},
      {"kiv_properties", body<fn_kiv_properties>, 1},
      {"kiv_structuredmessage", body<fn_kiv_structuredmessage>, 1},
      {"kiv_totalmilliseconds", body<fn_kiv_totalmilliseconds>, 1},
      {"kiv_timeofday", body<fn_kiv_timeofday>, 2},
      {"kiv_timespan", body<fn_kiv_timespan>, 1},
      {"timestamp", body<fn_timestamp>, 1},
      {"kiv_toeventtype", body<fn_kiv_toeventtype>, 1},
      {"kiv_tohexstring", body<fn_kiv_tohexstring>, 1},
      {"kiv_tonumber", body<fn_kiv_tonumber>, 1},
      {"kiv_toisostring", body<fn_kiv_toisostring>, 2},
      {"kiv_totimestring", body<fn_kiv_totimestring>, 1},
      {"startswith", body<fn_startswith>, 2},
      {"startswith_ci", body<fn_startswith_ci>, 2},
      {"substring", body<fn_substring>, 3},
      {"tojson", body<fn_tojson>, 1},
      {"tolower", body<fn_tolower>, 1},
      {"toupper", body<fn_toupper>, 1},
      {"typeof", body<fn_typeof>, 1},
      {"undefined", body<fn_undefined>, 0},
      {"values", body<builtin_values>, 1},
  };
}

// Rows follow catalogue order, and each is an object with the single member name: the first is
// {"name": "as_number"}.
std::vector<Value> sys_functions_rows() {
  std::vector<Value> rows;
  // Only a capacity: a count that differs from the table costs memory or a reallocation, not rows.
  rows.reserve(kBuiltinFunctionCount);
  for (const BuiltinFunction& f : builtin_function_catalogue()) {
    MemberList row(1);
    row.insert(ShortStr::borrowed("name"), false, Value::str_view(f.name, false));
    rows.push_back(row.into_value());
  }
  return rows;
}

}  // namespace oskel::value
