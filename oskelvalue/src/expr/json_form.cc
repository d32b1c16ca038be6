#include "oskel/value/expr/json_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include "oskel/json/grammar.h"
#include "oskel/json/utf8.h"
#include "oskel/value/expr/token.h"

namespace oskel::expr {

namespace {

using E = Expression;

// --- writing ---------------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// `{"Name":` ... `}`
struct Tagged {
  std::string& out;
  Tagged(std::string& o, std::string_view name) : out(o) {
    out += "{\"";
    out += name;
    out += "\":";
  }
  ~Tagged() { out.push_back('}'); }
};

void write_constant(const Constant& c, std::string& out) {
  switch (c.form()) {
    case Constant::Form::Null:
      out += "\"Null\"";
      return;
    case Constant::Form::Bool: {
      Tagged t(out, "Bool");
      out += c.as_bool() ? "true" : "false";
      return;
    }
    case Constant::Form::Str: {
      Tagged t(out, "Str");
      write_string(c.as_str(), out);
      return;
    }
    case Constant::Form::Num: {
      Tagged t(out, "Num");
      write_string(c.num_text(), out);
      return;
    }
    case Constant::Form::Array: {
      Tagged t(out, "Array");
      out.push_back('[');
      bool first = true;
      for (const Constant& e : c.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_constant(e, out);
      }
      out.push_back(']');
      return;
    }
    case Constant::Form::Object: {
      Tagged t(out, "Object");
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : c.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write_constant(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_variable_json(const Variable& v, std::string& out) {
  switch (v.form()) {
    case Variable::Form::Parameter: {
      Tagged t(out, "Parameter");
      out += std::to_string(v.number());
      return;
    }
    case Variable::Form::Column: {
      Tagged t(out, "Column");
      out += std::to_string(v.number());
      return;
    }
    case Variable::Form::This:
      out += "\"This\"";
      return;
    case Variable::Form::Id:
      out += "\"Id\"";
      return;
    case Variable::Form::Now:
      out += "\"Now\"";
      return;
  }
}

void write_target(const CallTarget& t, std::string& out) {
  switch (t.form()) {
    case CallTarget::Form::Symbolic: {
      Tagged tag(out, "Symbolic");
      out.push_back('"');
      out += operator_name(t.op());
      out.push_back('"');
      return;
    }
    case CallTarget::Form::ByName: {
      Tagged tag(out, "ByName");
      write_string(t.name(), out);
      return;
    }
    case CallTarget::Form::Aggregate: {
      Tagged tag(out, "Aggregate");
      out.push_back('"');
      out += aggregation_name(t.aggregation());
      out.push_back('"');
      return;
    }
    case CallTarget::Form::Set: {
      Tagged tag(out, "Set");
      out += "\"Unnest\"";
      return;
    }
  }
}

void write_node(const E& n, std::string& out) {
  switch (n.kind()) {
    case NodeKind::Constant: {
      Tagged t(out, "Constant");
      write_constant(n.as<Constant>(), out);
      return;
    }
    case NodeKind::Accessor: {
      Tagged t(out, "Accessor");
      out.push_back('[');
      write_node(n.as<E::Accessor>().target, out);
      out.push_back(',');
      write_string(n.as<E::Accessor>().name, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Indexer: {
      Tagged t(out, "Indexer");
      out.push_back('[');
      write_node(n.as<E::Indexer>().target, out);
      out.push_back(',');
      write_node(n.as<E::Indexer>().index, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Call: {
      Tagged t(out, "Call");
      out.push_back('[');
      write_target(n.as<E::Call>().target, out);
      out += ",[";
      bool first = true;
      n.as<E::Call>().args.for_each([&](const E& a) {
        if (!first) out.push_back(',');
        first = false;
        write_node(a, out);
      });
      out += "]]";
      return;
    }
    case NodeKind::Array: {
      Tagged t(out, "Array");
      out.push_back('[');
      bool first = true;
      for (const E& e : n.as<E::Array>().elements) {
        if (!first) out.push_back(',');
        first = false;
        write_node(e, out);
      }
      out.push_back(']');
      return;
    }
    case NodeKind::Object: {
      Tagged t(out, "Object");
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : n.as<E::Object>().members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write_node(value, out);
      }
      out.push_back('}');
      return;
    }
    case NodeKind::Variable: {
      Tagged t(out, "Variable");
      write_variable_json(n.as<Variable>(), out);
      return;
    }
    case NodeKind::Lambda: {
      Tagged t(out, "Lambda");
      out += "[[";
      bool first = true;
      for (const Variable& v : n.as<E::Lambda>().params) {
        if (!first) out.push_back(',');
        first = false;
        write_variable_json(v, out);
      }
      out += "],";
      write_node(n.as<E::Lambda>().body, out);
      out.push_back(']');
      return;
    }
    case NodeKind::Block: {
      Tagged t(out, "Block");
      out += "[[";
      bool first = true;
      for (const auto& [v, bound] : n.as<E::Block>().bindings) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_variable_json(v, out);
        out.push_back(',');
        write_node(bound, out);
        out.push_back(']');
      }
      out += "],";
      write_node(n.as<E::Block>().body, out);
      out.push_back(']');
      return;
    }
    case NodeKind::IfThenElse: {
      Tagged t(out, "IfThenElse");
      const auto& x = n.as<E::IfThenElse>();
      out.push_back('[');
      write_node(x.condition, out);
      out.push_back(',');
      write_node(x.then_branch, out);
      out.push_back(',');
      write_node(x.else_branch, out);
      out.push_back(']');
      return;
    }
  }
}

// --- reading ---------------------------------------------------------------------------------

constexpr uint32_t kMaxJsonDepth = 128;

constexpr std::string_view kNodeNames[] = {"Constant", "Accessor", "Indexer", "Call",
                                           "Array",    "Object",   "Variable", "Lambda",
                                           "Block",    "IfThenElse"};
constexpr std::string_view kTargetNames[] = {"Symbolic", "ByName", "Aggregate", "Set"};
constexpr std::string_view kVariableNames[] = {"Parameter", "Column", "This", "Id", "Now"};
constexpr std::string_view kConstantNames[] = {"Null", "Bool", "Str", "Num", "Array", "Object"};
constexpr std::string_view kSetNames[] = {"Unnest"};

std::array<std::string_view, kOperatorCount> operator_names() {
  std::array<std::string_view, kOperatorCount> a{};
  for (int i = 0; i < kOperatorCount; ++i) a[i] = operator_name(static_cast<Operator>(i));
  return a;
}
std::array<std::string_view, kAggregationCount> aggregation_names() {
  std::array<std::string_view, kAggregationCount> a{};
  for (int i = 0; i < kAggregationCount; ++i) a[i] = aggregation_name(static_cast<Aggregation>(i));
  return a;
}

enum class ReadError : int {
  Syntax = 1,
  Eof = 2,
  UnknownVariant = 3,
  InvalidType = 4,
  InvalidValue = 5,
  InvalidLength = 6,
  Trailing = 7,
  RecursionLimit = 8,
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct JsonFormReaderAccess {
  ExpressionJsonReader& r;
  std::optional<Error> error;

  std::string_view text() const { return r.text_; }
  size_t& pos() { return r.pos_; }

  void skip_ws() {
    while (r.pos_ < r.text_.size() && is_ws(r.text_[r.pos_])) ++r.pos_;
  }
  bool at_end() const { return r.pos_ >= r.text_.size(); }
  char peek() const { return r.text_[r.pos_]; }

  bool fail(ReadError code, std::string message) {
    if (error) return false;
    // The position of the byte at which the problem shows (the last byte at the end of input).
    const size_t at = std::min(r.pos_, r.text_.empty() ? size_t{0} : r.text_.size() - 1);
    JsonFormPosition p;
    size_t line_start = 0;
    for (size_t i = 0; i < at && i < r.text_.size(); ++i) {
      if (r.text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = r.text_.empty() ? 0 : at - line_start + 1;
    message += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    error = Error(kExpressionJsonDomain, static_cast<int>(code), std::move(message)).with_detail(p);
    return false;
  }
  bool eof_value() { return fail(ReadError::Eof, "EOF while parsing a value"); }
  bool eof_list() { return fail(ReadError::Eof, "EOF while parsing a list"); }
  bool eof_object() { return fail(ReadError::Eof, "EOF while parsing an object"); }
  bool expected_value() { return fail(ReadError::Syntax, "expected value"); }

  bool enter() {
    if (r.depth_ + 1 >= kMaxJsonDepth) return fail(ReadError::RecursionLimit, "recursion limit exceeded");
    ++r.depth_;
    return true;
  }
  void leave() { --r.depth_; }

  // A literal (null, true, false) at the cursor.
  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (r.pos_ + i >= r.text_.size()) {
        r.pos_ += i;
        return eof_value();
      }
      if (r.text_[r.pos_ + i] != word[i]) {
        r.pos_ += i;
        return fail(ReadError::Syntax, "expected ident");
      }
    }
    r.pos_ += word.size();
    return true;
  }

  bool string(std::string& out) {
    auto s = json::json_grammar_parse_string(r.text_.substr(r.pos_));
    if (!s) {
      switch (s.error().kind()) {
        case json::JsonErrorKind::End:
          r.pos_ = r.text_.size();
          return fail(ReadError::Eof, "EOF while parsing a string");
        case json::JsonErrorKind::Unexpected:
          if (s.error().byte() < 0x20) {
            return fail(ReadError::Syntax,
                        "control character (\\u0000-\\u001F) found while parsing a string");
          }
          return fail(ReadError::Syntax, "invalid escape");
        case json::JsonErrorKind::UnicodeSurrogateRange:
          return fail(ReadError::Syntax, "lone leading surrogate in hex escape");
        default:
          return fail(ReadError::Syntax, "invalid unicode code point");
      }
    }
    // Text from a peer is not trusted to be UTF-8: names and strings must be.
    const size_t end = r.text_.size() - s->rest.size();
    if (!json::is_valid_utf8(r.text_.substr(r.pos_, end - r.pos_))) {
      return fail(ReadError::Syntax, "invalid unicode code point");
    }
    out = std::move(s->text).take();
    r.pos_ = end;
    return true;
  }

  // A description of the JSON value at the cursor, for invalid-type messages; consumes it when
  // it is a scalar.
  std::optional<std::string> describe_unexpected() {
    skip_ws();
    if (at_end()) {
      eof_value();
      return std::nullopt;
    }
    const char c = peek();
    if (c == 'n') return literal("null") ? std::optional<std::string>("unit value") : std::nullopt;
    if (c == 't') return literal("true") ? std::optional<std::string>("boolean `true`") : std::nullopt;
    if (c == 'f') {
      return literal("false") ? std::optional<std::string>("boolean `false`") : std::nullopt;
    }
    if (c == '"') {
      std::string s;
      if (!string(s)) return std::nullopt;
      std::string d = "string ";
      append_debug_quoted(d, s);
      return d;
    }
    if (c == '[') return "sequence";
    if (c == '{') return "map";
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!number(n)) return std::nullopt;
      return n.describe();
    }
    expected_value();
    return std::nullopt;
  }

  bool invalid_type(std::string_view expected) {
    const size_t at = r.pos_;
    auto what = describe_unexpected();
    if (!what) return false;
    r.pos_ = at;
    return fail(ReadError::InvalidType, "invalid type: " + *what + ", expected " + std::string(expected));
  }

  struct Number {
    bool negative = false;
    bool is_integer = true;
    uint64_t magnitude = 0;
    bool overflow = false;
    double value = 0;
    std::string describe() const {
      if (is_integer && !overflow) {
        return std::string("integer `") + (negative ? "-" : "") + std::to_string(magnitude) + "`";
      }
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
      std::string s(buf, end);
      if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
  };

  bool number(Number& n) {
    auto parsed = json::json_grammar_parse_number(r.text_.substr(r.pos_));
    if (!parsed) return fail(ReadError::Syntax, "invalid number");
    std::string_view token = parsed->number.text;
    r.pos_ += token.size();
    n.negative = !token.empty() && token[0] == '-';
    std::string_view digits = n.negative ? token.substr(1) : token;
    n.is_integer = digits.find_first_of(".eE") == std::string_view::npos;
    if (n.is_integer) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
      n.overflow = ec != std::errc() || p != digits.data() + digits.size();
    }
    std::from_chars(token.data(), token.data() + token.size(), n.value);
    return true;
  }

  bool u64(uint64_t& out) {
    skip_ws();
    if (at_end()) return eof_value();
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t at = r.pos_;
      Number n;
      if (!number(n)) return false;
      if (n.is_integer && !n.overflow && !n.negative) {
        out = n.magnitude;
        return true;
      }
      r.pos_ = at;
      if (n.is_integer && !n.overflow && n.negative && n.magnitude != 0) {
        return fail(ReadError::InvalidValue, "invalid value: " + n.describe() + ", expected u64");
      }
      if (n.is_integer && !n.overflow && n.negative) {
        out = 0;
        r.pos_ = at;
        return number(n);
      }
      return fail(ReadError::InvalidType, "invalid type: " + n.describe() + ", expected u64");
    }
    return invalid_type("u64");
  }

  bool boolean(bool& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() == 't') {
      out = true;
      return literal("true");
    }
    if (peek() == 'f') {
      out = false;
      return literal("false");
    }
    return invalid_type("a boolean");
  }

  bool string_value(std::string& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() == '"') return string(out);
    return invalid_type("a string");
  }

  // Sequences: `[`, elements separated by `,`, `]`. `element(i)` reads element i.
  template <class F>
  bool sequence(std::string_view expected, F&& element) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '[') return invalid_type(expected);
    if (!enter()) return false;
    ++r.pos_;
    size_t i = 0;
    while (true) {
      skip_ws();
      if (at_end()) return eof_list();
      if (peek() == ']') {
        ++r.pos_;
        leave();
        return true;
      }
      if (i > 0) {
        if (peek() != ',') return fail(ReadError::Syntax, "expected `,` or `]`");
        ++r.pos_;
        skip_ws();
        if (at_end()) return eof_list();
        if (peek() == ']') return fail(ReadError::Syntax, "trailing comma");
      }
      if (!element(i)) return false;
      ++i;
    }
  }

  // A fixed-length tuple of `n` elements.
  template <class F>
  bool tuple(std::string_view expected, size_t n, F&& element) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '[') return invalid_type(expected);
    if (!enter()) return false;
    ++r.pos_;
    for (size_t i = 0; i < n; ++i) {
      skip_ws();
      if (at_end()) return eof_list();
      if (i > 0 && peek() != ']') {
        if (peek() != ',') return fail(ReadError::Syntax, "expected `,` or `]`");
        ++r.pos_;
        skip_ws();
        if (at_end()) return eof_list();
        if (peek() == ']') return fail(ReadError::Syntax, "trailing comma");
      }
      if (peek() == ']') {
        return fail(ReadError::InvalidLength, "invalid length " + std::to_string(i) + ", expected " +
                                                  std::string(expected) + " with " +
                                                  std::to_string(n) + " elements");
      }
      if (!element(i)) return false;
    }
    skip_ws();
    if (at_end()) return eof_list();
    if (peek() == ']') {
      ++r.pos_;
      leave();
      return true;
    }
    if (peek() == ',') {
      ++r.pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return fail(ReadError::Syntax, "trailing comma");
      return fail(ReadError::Trailing, "trailing characters");
    }
    return fail(ReadError::Syntax, "expected `,` or `]`");
  }

  // Maps: `{`, "name": value separated by `,`, `}`.
  template <class F>
  bool map(F&& member) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '{') return invalid_type("a map");
    if (!enter()) return false;
    ++r.pos_;
    bool first = true;
    while (true) {
      skip_ws();
      if (at_end()) return eof_object();
      if (peek() == '}') {
        ++r.pos_;
        leave();
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail(ReadError::Syntax, "expected `,` or `}`");
        ++r.pos_;
        skip_ws();
        if (at_end()) return eof_object();
        if (peek() == '}') return fail(ReadError::Syntax, "trailing comma");
      }
      first = false;
      if (peek() != '"') return fail(ReadError::Syntax, "key must be a string");
      std::string name;
      if (!string(name)) return false;
      skip_ws();
      if (at_end()) return eof_object();
      if (peek() != ':') return fail(ReadError::Syntax, "expected `:`");
      ++r.pos_;
      if (!member(std::move(name))) return false;
    }
  }

  // The head of an externally tagged enumeration value: the variant's index and whether it came
  // as a bare string (no payload follows) or as an object (its payload follows; `finish_enum`
  // closes it).
  struct Head {
    size_t index = 0;
    bool bare = false;
  };

  bool variant_name(std::span<const std::string_view> names, Head& head) {
    const size_t at = r.pos_;
    std::string name;
    if (!string(name)) return false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        head.index = i;
        return true;
      }
    }
    r.pos_ = at;
    std::string msg = "unknown variant `" + name + "`, expected ";
    if (names.size() == 1) {
      msg += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
      msg += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
      msg += "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) msg += ", ";
        msg += "`" + std::string(names[i]) + "`";
      }
    }
    return fail(ReadError::UnknownVariant, std::move(msg));
  }

  bool enum_head(std::span<const std::string_view> names, Head& head) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() == '"') {
      head.bare = true;
      return variant_name(names, head);
    }
    if (peek() != '{') return expected_value();
    if (!enter()) return false;
    ++r.pos_;
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '"') return expected_value();
    head.bare = false;
    if (!variant_name(names, head)) return false;
    skip_ws();
    if (at_end()) return eof_object();
    if (peek() != ':') return fail(ReadError::Syntax, "expected `:`");
    ++r.pos_;
    return true;
  }

  bool finish_enum(const Head& head) {
    if (head.bare) return true;
    skip_ws();
    if (at_end()) return eof_object();
    if (peek() != '}') return expected_value();
    ++r.pos_;
    leave();
    return true;
  }

  // A variant without data: as a bare string, or as an object whose member is null.
  bool unit_payload(const Head& head) {
    if (head.bare) return true;
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() == 'n') return literal("null");
    return invalid_type("unit");
  }

  // A variant with data given as a bare string.
  bool data_variant_as_string(std::string_view expected) {
    return fail(ReadError::InvalidType, "invalid type: unit variant, expected " + std::string(expected));
  }

  template <size_t N>
  bool unit_enum(const std::array<std::string_view, N>& names, size_t& index) {
    Head head;
    if (!enum_head(names, head) || !unit_payload(head) || !finish_enum(head)) return false;
    index = head.index;
    return true;
  }

  bool variable(Variable& out) {
    Head head;
    if (!enum_head(kVariableNames, head)) return false;
    switch (head.index) {
      case 0:
      case 1: {
        if (head.bare) return data_variant_as_string("newtype variant");
        uint64_t n = 0;
        if (!u64(n)) return false;
        out = head.index == 0 ? Variable::parameter(n) : Variable::column(n);
        break;
      }
      default:
        if (!unit_payload(head)) return false;
        out = head.index == 2 ? Variable::this_() : head.index == 3 ? Variable::id() : Variable::now();
    }
    return finish_enum(head);
  }

  bool constant(Constant& out) {
    Head head;
    if (!enum_head(kConstantNames, head)) return false;
    if (head.index == 0) {
      if (!unit_payload(head)) return false;
      out = Constant::null();
      return finish_enum(head);
    }
    if (head.bare) return data_variant_as_string("newtype variant");
    switch (head.index) {
      case 1: {
        bool b = false;
        if (!boolean(b)) return false;
        out = Constant::boolean(b);
        break;
      }
      case 2:
      case 3: {
        std::string s;
        if (!string_value(s)) return false;
        out = head.index == 2 ? Constant::str(std::move(s)) : Constant::num(std::move(s));
        break;
      }
      case 4: {
        Constant::Array elements;
        if (!sequence("a sequence", [&](size_t) {
              Constant c;
              if (!constant(c)) return false;
              elements.push_back(std::move(c));
              return true;
            })) {
          return false;
        }
        out = Constant::array(std::move(elements));
        break;
      }
      case 5: {
        std::vector<Constant::Object::Entry> members;
        if (!map([&](std::string name) {
              Constant c;
              if (!constant(c)) return false;
              members.emplace_back(std::move(name), std::move(c));
              return true;
            })) {
          return false;
        }
        out = Constant::object(Constant::Object::from_entries(std::move(members)));
        break;
      }
    }
    return finish_enum(head);
  }

  bool target(std::optional<CallTarget>& out) {
    Head head;
    if (!enum_head(kTargetNames, head)) return false;
    if (head.bare) return data_variant_as_string("newtype variant");
    switch (head.index) {
      case 0: {
        static const auto names = operator_names();
        size_t i = 0;
        if (!unit_enum(names, i)) return false;
        out = CallTarget::symbolic(static_cast<Operator>(i));
        break;
      }
      case 1: {
        std::string name;
        if (!string_value(name)) return false;
        out = CallTarget::by_name(std::move(name));
        break;
      }
      case 2: {
        static const auto names = aggregation_names();
        size_t i = 0;
        if (!unit_enum(names, i)) return false;
        out = CallTarget::aggregate(static_cast<Aggregation>(i));
        break;
      }
      case 3: {
        size_t i = 0;
        if (!unit_enum(std::array<std::string_view, 1>{kSetNames[0]}, i)) return false;
        out = CallTarget::set(SetFunction::Unnest);
        break;
      }
    }
    return finish_enum(head);
  }

  bool node(E& out);

  bool node_list(std::vector<E>& out, std::string_view expected) {
    return sequence(expected, [&](size_t) {
      out.emplace_back();
      return node(out.back());
    });
  }
};

namespace {

std::string tuple_expectation(size_t kind) {
  return "tuple variant Expression::" + std::string(kNodeNames[kind]);
}

}  // namespace

bool JsonFormReaderAccess::node(E& out) {
  Head head;
  if (!enum_head(kNodeNames, head)) return false;
  const size_t kind = head.index;
  const bool is_tuple = kind == 1 || kind == 2 || kind == 3 || kind == 7 || kind == 8 || kind == 9;
  if (head.bare) {
    return data_variant_as_string(is_tuple ? tuple_expectation(kind) : std::string("newtype variant"));
  }
  const std::string expected = is_tuple ? tuple_expectation(kind) : std::string();
  switch (static_cast<NodeKind>(kind)) {
    case NodeKind::Constant: {
      Constant c;
      if (!constant(c)) return false;
      out = E::constant(std::move(c));
      break;
    }
    case NodeKind::Accessor: {
      E target;
      std::string name;
      if (!tuple(expected, 2, [&](size_t i) { return i == 0 ? node(target) : string_value(name); })) {
        return false;
      }
      out = E::accessor(std::move(target), std::move(name));
      break;
    }
    case NodeKind::Indexer: {
      E target, index;
      if (!tuple(expected, 2, [&](size_t i) { return node(i == 0 ? target : index); })) return false;
      out = E::indexer(std::move(target), std::move(index));
      break;
    }
    case NodeKind::Call: {
      std::optional<CallTarget> t;
      std::vector<E> args;
      if (!tuple(expected, 2, [&](size_t i) {
            return i == 0 ? target(t) : node_list(args, "a sequence");
          })) {
        return false;
      }
      out = E::call(std::move(*t), std::move(args));
      break;
    }
    case NodeKind::Array: {
      std::vector<E> elements;
      if (!node_list(elements, "a sequence")) return false;
      out = E::array(std::move(elements));
      break;
    }
    case NodeKind::Object: {
      std::vector<OrderedMap<E>::Entry> members;
      if (!map([&](std::string name) {
            E value;
            if (!node(value)) return false;
            members.emplace_back(std::move(name), std::move(value));
            return true;
          })) {
        return false;
      }
      out = E::object(OrderedMap<E>::from_entries(std::move(members)));
      break;
    }
    case NodeKind::Variable: {
      Variable v = Variable::this_();
      if (!variable(v)) return false;
      out = E::variable(v);
      break;
    }
    case NodeKind::Lambda: {
      std::vector<Variable> params;
      E body;
      if (!tuple(expected, 2, [&](size_t i) {
            if (i == 1) return node(body);
            return sequence("a sequence", [&](size_t) {
              Variable v = Variable::this_();
              if (!variable(v)) return false;
              params.push_back(v);
              return true;
            });
          })) {
        return false;
      }
      out = E::lambda(std::move(params), std::move(body));
      break;
    }
    case NodeKind::Block: {
      std::vector<E::Binding> bindings;
      E body;
      if (!tuple(expected, 2, [&](size_t i) {
            if (i == 1) return node(body);
            return sequence("a sequence", [&](size_t) {
              Variable v = Variable::this_();
              E bound;
              if (!tuple("a tuple of size 2", 2,
                         [&](size_t j) { return j == 0 ? variable(v) : node(bound); })) {
                return false;
              }
              bindings.emplace_back(v, std::move(bound));
              return true;
            });
          })) {
        return false;
      }
      out = E::block(std::move(bindings), std::move(body));
      break;
    }
    case NodeKind::IfThenElse: {
      E c, t, e;
      if (!tuple(expected, 3, [&](size_t i) { return node(i == 0 ? c : i == 1 ? t : e); })) {
        return false;
      }
      out = E::if_then_else(std::move(c), std::move(t), std::move(e));
      break;
    }
  }
  return finish_enum(head);
}

void serialize_json(const Expression& tree, std::string& out) { write_node(tree, out); }

std::string to_json(const Expression& tree) {
  std::string out;
  serialize_json(tree, out);
  return out;
}

Result<Expression> ExpressionJsonReader::read_expression() {
  JsonFormReaderAccess a{*this, std::nullopt};
  E out;
  if (!a.node(out)) return fail(std::move(*a.error));
  return out;
}

Result<void> ExpressionJsonReader::expect_end() {
  JsonFormReaderAccess a{*this, std::nullopt};
  a.skip_ws();
  if (!a.at_end()) {
    a.fail(ReadError::Trailing, "trailing characters");
    return fail(std::move(*a.error));
  }
  return {};
}

Result<Expression> deserialize_json(std::string_view text) {
  ExpressionJsonReader reader(text);
  auto e = reader.read_expression();
  if (!e) return e;
  auto end = reader.expect_end();
  if (!end) return fail(std::move(end.error()));
  return e;
}

}  // namespace oskel::expr
