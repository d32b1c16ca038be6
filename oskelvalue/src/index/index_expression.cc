#include "oskel/value/index/index_expression.h"

#include <utility>

#include "oskel/std/hex.h"
#include "oskel/value/value/utf8.h"

namespace oskel::value {

IndexExpressionResult<char32_t> index_expression_next_char(IndexExpressionCursor& c) {
  if (c.pos >= c.end) return std::unexpected(IndexExpressionError::end());
  const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
  unsigned char b = p[c.pos];
  size_t n = 1;
  char32_t cp = 0xFFFD;
  if (b < 0x80) {
    cp = b;
  } else {
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (want != 0 && c.end - c.pos >= want &&
        is_valid_utf8(std::string_view(c.text.data() + c.pos, want))) {
      cp = want == 2 ? (b & 0x1F) : want == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t i = 1; i < want; ++i) cp = (cp << 6) | (p[c.pos + i] & 0x3F);
      n = want;
    }
  }
  c.pos += n;
  ++c.consumed;
  return cp;
}

IndexExpressionResult<HexTerm> index_expression_hex_term(IndexExpressionCursor cursor) {
  size_t first_position = cursor.consumed;
  IndexExpressionCursor probe = cursor;
  auto ch = index_expression_next_char(probe);
  if (!ch) return std::unexpected(ch.error());
  if (hex_digit_value(*ch) < 0)
    return std::unexpected(IndexExpressionError::unexpected(*ch, first_position));
  u128 value = 0;
  bool overflow = false;
  for (;;) {
    IndexExpressionCursor next = cursor;
    auto c = index_expression_next_char(next);
    if (!c) break;
    int d = hex_digit_value(*c);
    if (d < 0) break;
    if ((value >> 124) != 0) overflow = true;
    value = (value << 4) | static_cast<u128>(d);
    cursor = next;
  }
  if (overflow) {
    return std::unexpected(IndexExpressionError::invalid_id(
        first_position, IntegerParseError::make(IntegerParseError::Kind::PosOverflow)));
  }
  return HexTerm{value, cursor};
}

IndexExpressionResult<IndexExpressionCursor> index_expression_expect_end(
    IndexExpressionCursor cursor) {
  IndexExpressionCursor probe = cursor;
  size_t position = cursor.consumed;
  auto c = index_expression_next_char(probe);
  if (!c) return cursor;
  return std::unexpected(IndexExpressionError::unexpected(*c, position));
}

IndexExpression::~IndexExpression() {
  std::vector<std::unique_ptr<IndexExpression>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<IndexExpression> n = std::move(pending.back());
    pending.pop_back();
    if (n->left) pending.push_back(std::move(n->left));
    if (n->right) pending.push_back(std::move(n->right));
  }
}

IndexExpression IndexExpression::index(u128 id) {
  IndexExpression e;
  e.id = id;
  return e;
}

IndexExpression IndexExpression::join(Kind kind, IndexExpression left, IndexExpression right) {
  IndexExpression e;
  e.kind = kind;
  e.left = std::make_unique<IndexExpression>(std::move(left));
  e.right = std::make_unique<IndexExpression>(std::move(right));
  return e;
}

std::string IndexExpression::to_text() const {
  // Post-order with an explicit stack, for the same reason as the destructor.
  struct Item {
    const IndexExpression* node;
    bool expanded;
  };
  std::vector<Item> stack{{this, false}};
  std::vector<std::string> done;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const IndexExpression& n = *item.node;
    if (n.kind == Kind::Index) {
      done.push_back(hex_padded(n.id, 1));
    } else if (!item.expanded) {
      stack.push_back({&n, true});
      stack.push_back({n.right.get(), false});
      stack.push_back({n.left.get(), false});
    } else {
      std::string r = std::move(done.back());
      done.pop_back();
      std::string l = std::move(done.back());
      done.pop_back();
      done.push_back("(" + l + (n.kind == Kind::Union ? " | " : " & ") + r + ")");
    }
  }
  return std::move(done.back());
}

namespace {

// One parenthesised level being read (the outermost level is the whole text): the union read
// so far, the intersection read so far, and the operator whose operand is being read with the
// cursor in front of it, where reading resumes when that operand cannot be read.
struct Level {
  std::optional<IndexExpression> union_so_far;
  std::optional<IndexExpression> intersect_so_far;
  char pending = 0;  // '&', '|' or none
  IndexExpressionCursor before_pending;

  IndexExpression take() {
    if (!union_so_far) return std::move(*intersect_so_far);
    if (!intersect_so_far) return std::move(*union_so_far);
    return IndexExpression::join(IndexExpression::Kind::Union, std::move(*union_so_far),
                                 std::move(*intersect_so_far));
  }
};

// Joins an operand read at `level` and steps over the operator behind it, if any: true when one
// follows (its operand is read next), false when the level's expression ends at `cursor`.
bool join_operand(Level& level, IndexExpression operand, IndexExpressionCursor& cursor) {
  if (level.pending == '&') {
    level.intersect_so_far = IndexExpression::join(
        IndexExpression::Kind::Intersect, std::move(*level.intersect_so_far), std::move(operand));
  } else {
    level.intersect_so_far = std::move(operand);
  }
  level.pending = 0;
  IndexExpressionCursor probe = cursor;
  auto ch = index_expression_next_char(probe);
  if (!ch || (*ch != '&' && *ch != '|')) return false;
  if (*ch == '|') {
    level.union_so_far = level.take();
    level.intersect_so_far.reset();
  }
  level.pending = static_cast<char>(*ch);
  level.before_pending = cursor;
  cursor = probe;
  return true;
}

}  // namespace

// The grammar's recursive descent, run with an explicit stack of open parentheses so that deep
// nesting costs heap, not stack. Its results are those of the descent: see the header.
IndexExpressionResult<std::optional<IndexExpression>> read_index_expression(std::string_view text) {
  if (text.empty()) return std::optional<IndexExpression>();
  std::vector<Level> levels(1);
  IndexExpressionCursor cursor = IndexExpressionCursor::over(text);
  enum class Step { Operand, Failed, Finish } step = Step::Operand;
  std::optional<IndexExpression> operand;
  std::optional<IndexExpressionError> error;
  for (;;) {
    switch (step) {
      case Step::Operand: {
        if (auto term = index_expression_hex_term(cursor)) {
          operand = IndexExpression::index(term->value);
          cursor = term->rest;
        } else if (term.error().kind() == IndexExpressionError::Kind::InvalidId) {
          // A run of digits too long for an id is the text's fault wherever it stands: the
          // reader says so rather than blaming its first digit or the operator before it.
          return std::unexpected(std::move(term).error());
        } else {
          const uint64_t position = cursor.consumed;
          auto ch = index_expression_next_char(cursor);
          if (!ch) {
            error = ch.error();
          } else if (*ch != '(') {
            error = IndexExpressionError::unexpected(*ch, position);
          } else {
            levels.emplace_back();
            break;  // the operand of the new level
          }
          step = Step::Failed;
          break;
        }
        if (!join_operand(levels.back(), std::move(*operand), cursor)) step = Step::Finish;
        operand.reset();
        break;
      }
      case Step::Failed: {
        Level& level = levels.back();
        if (level.pending != 0) {
          // The operator is left unread; the level ends in front of it.
          cursor = level.before_pending;
          level.pending = 0;
          error.reset();
          step = Step::Finish;
          break;
        }
        // The level's first operand failed: so does the level, and with it the parenthesised
        // operand of the level around it.
        if (levels.size() == 1) return std::unexpected(std::move(*error));
        levels.pop_back();
        break;
      }
      case Step::Finish: {
        IndexExpression done = levels.back().take();
        const uint64_t position = cursor.consumed;
        if (levels.size() == 1) {
          auto end = index_expression_expect_end(cursor);
          if (!end) return std::unexpected(std::move(end).error());
          return std::optional<IndexExpression>(std::move(done));
        }
        levels.pop_back();
        auto ch = index_expression_next_char(cursor);
        if (!ch) {
          error = ch.error();
          step = Step::Failed;
        } else if (*ch != ')') {
          error = IndexExpressionError::unexpected(*ch, position);
          step = Step::Failed;
        } else {
          // The parenthesised operand joins its level as an id would.
          step =
              join_operand(levels.back(), std::move(done), cursor) ? Step::Operand : Step::Finish;
        }
        break;
      }
    }
  }
}

ErrorCategory predicate_index_error_category(int code) {
  return static_cast<PredicateIndexError::Kind>(code) == PredicateIndexError::Kind::Empty
             ? ErrorCategory::kInvalidInput
             : ErrorCategory::kSyntax;
}

Result<IndexExpression> predicate_index_expression(std::string_view text) {
  auto r = read_index_expression(text);
  if (!r) return fail(PredicateIndexError::unreadable(r.error().message()).to_error());
  if (!*r) return fail(PredicateIndexError::empty().to_error());
  return std::move(**r);
}

}  // namespace oskel::value
