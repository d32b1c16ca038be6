/*
 * Implements the object and length builtins: listing names, values or entries, measuring text and
 * arrays, and finding a member regardless of case. The object's kind decides ownership throughout:
 * an owned object gives up its values by move, while any other yields views, which stay valid only
 * as long as the storage behind them. The three listing builtins share walk and differ only in the
 * Walk they pass.
 */
#include "oskel/value/functions/object_builtins.h"

#include "oskel/icu/text_matching.h"
#include "oskel/value/value/utf8.h"

namespace oskel::value {

namespace {

enum class Walk { Names, Values, Entries };

Value name_of(const Member& m, bool owned) {
  // The object does not own its members here, so the name can be a view too.
  if (!owned) return Value::str_view(m.name.as_str(), m.name_needs_escape);
  return member_name_value(m.name, m.name_needs_escape);
}

Value walk(Value object, Walk what) {
  if (!object.is_object()) return Value::absent();
  // The argument dies when this function returns, so results from an owned object must not point
  // into its members.
  bool owned = object.kind() == Kind::Object;
  std::vector<Value> out;
  out.reserve(object.as_members().size());
  if (owned) {
    for (Member& m : object.owned_members()) {
      switch (what) {
        case Walk::Names: out.push_back(name_of(m, true)); break;
        case Walk::Values: out.push_back(std::move(m.value)); break;
        case Walk::Entries: {
          std::vector<Value> pair;
          pair.reserve(2);
          // The pair is always name first, then value.
          pair.push_back(name_of(m, true));
          pair.push_back(std::move(m.value));
          out.push_back(Value::array(std::move(pair)));
          break;
        }
      }
    }
  } else {
    for (const Member& m : object.as_members()) {
      switch (what) {
        case Walk::Names: out.push_back(name_of(m, false)); break;
        case Walk::Values: out.push_back(m.value.view()); break;
        case Walk::Entries: {
          std::vector<Value> pair;
          pair.reserve(2);
          pair.push_back(name_of(m, false));
          pair.push_back(m.value.view());
          out.push_back(Value::array(std::move(pair)));
          break;
        }
      }
    }
  }
  return Value::array(std::move(out));
}

}  // namespace

// Picks the result by where the name's bytes live. Borrowed text lies outside the ShortStr and can
// be viewed again, but inline and boxed text goes with the name, so those forms build a new value.
Value member_name_value(const ShortStr& name, bool needs_escape) {
  switch (name.form()) {
    case ShortStr::Form::Borrowed: return Value::str_view(name.as_str(), needs_escape);
    case ShortStr::Form::Inline: return Value::inline_str(name.as_str(), needs_escape);
    case ShortStr::Form::Boxed: return Value::str(name.as_str(), needs_escape);
  }
  return Value::absent();
}

Value builtin_names(Value object) { return walk(std::move(object), Walk::Names); }
Value builtin_values(Value object) { return walk(std::move(object), Walk::Values); }
Value builtin_entries(Value object) { return walk(std::move(object), Walk::Entries); }

Value builtin_length(Value value) {
  if (value.is_string()) {
    // Counts characters, not bytes: "é" takes two bytes in UTF-8 and has length 1.
    return Value::decimal(Decimal::from_u64(count_utf8_chars(value.as_str())));
  }
  if (value.is_array()) return Value::decimal(Decimal::from_u64(value.as_elements().size()));
  return Value::absent();
}

Value builtin_member_ci(Value object, Value name) {
  if (!object.is_object() || !name.is_string()) return Value::absent();
  std::string_view wanted = name.as_str();
  bool owned = object.kind() == Kind::Object;
  if (owned) {
    for (Member& m : object.owned_members()) {
      // The first match in member order wins: looking up "Id" in {"ID":1,"id":2} gives 1. Moving
      // out of the member is fine because the object is dropped on return.
      if (icu::text_eq_ci(m.name.as_str(), wanted)) return std::move(m.value);
    }
  } else {
    for (const Member& m : object.as_members()) {
      if (icu::text_eq_ci(m.name.as_str(), wanted)) return m.value.view();
    }
  }
  return Value::absent();
}

}  // namespace oskel::value
