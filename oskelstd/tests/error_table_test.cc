/*
 * Declares a sample error type on top of TableError and checks what the base derives from its
 * table. A factory stores a kind, the field values and perhaps a cause; message() and debug() then
 * render them through the matching row of kVariants. Kinds, rows, field names and values are tied
 * together by position alone, so their orders must agree. Later tests convert such errors to the
 * general Error and compare them for equality.
 */
#include "oskel/std/error_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace oskel {
namespace {

// Has one fixed category, which errors converted from ShelfError report as their own.
constexpr ErrorDomain kShelfDomain{"shelf", ErrorCategory::kIo};

// A field type of the test's own: the text from debug() appears both in the sentence and in the
// debug form, as "Slot(4)".
struct Slot {
  std::uint32_t row = 0;
  std::string debug() const { return "Slot(" + std::to_string(row) + ")"; }
};

// A small error type declared the way the engine's layers declare theirs.
class ShelfError : public TableError<ShelfError> {
 public:
  // The enumerators follow the order of the kVariants rows, and their values become error codes:
  // Full is 1. A new kind needs its row at the same position.
  enum class Kind : int { Missing, Full, Moved, Unreadable, Damaged, Huge, Io };
  static constexpr const ErrorDomain& kDomain = kShelfDomain;
  // A row holds the name, the sentence, the field names and, where it differs from the default,
  // the debug form. A field need not occur in the sentence: Damaged names a slot that shows up in
  // its debug text alone, and Huge does the same with note.
  static constexpr ErrorVariant kVariants[] = {
      {"Missing", "there is no book `{title}` on {path}", {"title", "path"}},
      {"Full", "the shelf is full"},
      {"Moved", "the book moved to {slot} ({span})", {"slot", "span"}},
      {"Unreadable", "failed to read the shelf", {}, ErrorDebugForm::kCause},
      {"Damaged", "the shelf is damaged", {"slot"}, ErrorDebugForm::kValue},
      {"Huge", "a book of {size} bytes with id {id}; {unknown} stays", {"size", "id", "note"}},
      {"Io", "I/O error on shelf [{path}]", {"path"}},
  };

  // The values go in the order of the row's field names, title first; swapping them would put the
  // path into `{title}`.
  static ShelfError missing(std::string title, std::filesystem::path path) {
    return {Kind::Missing, {std::move(title), std::move(path)}};
  }
  static ShelfError full() { return {Kind::Full}; }
  static ShelfError moved(Slot slot, ErrorRange span) { return {Kind::Moved, {slot, span}}; }
  // The empty middle braces stand for no field values. The cause is optional, and without one the
  // debug form shrinks to the bare name "Unreadable".
  static ShelfError unreadable(std::optional<Error> cause) {
    return {Kind::Unreadable, {}, std::move(cause)};
  }
  static ShelfError damaged(Slot slot) { return {Kind::Damaged, {slot}}; }
  static ShelfError huge(std::uint64_t size, u128 id, std::string note) {
    // Wrapped in ErrorText, the note prints without quotes in the debug form, unlike the plain
    // string title of Missing.
    return {Kind::Huge, {size, id, ErrorText{std::move(note)}}};
  }

  // A path the error may name.
  static ShelfError io(std::optional<std::filesystem::path> path) {
    // An absent path is still a value: it renders as nothing in the sentence and as None in the
    // debug form.
    return {Kind::Io, {std::move(path)}};
  }

  // Reads the value at position 0 as a string and falls back to an empty string when the variant
  // carries no values, as with Full.
  std::string title() const { return value_or<std::string>(0); }

 private:
  // Inside the class, TableError means TableError<ShelfError>, so the friendship covers that one
  // base. The inherited constructors are what the braced returns of the factories call.
  friend TableError;
  using TableError::TableError;
};

TEST(ErrorTable, SentencesAndDebugFormsFromTheTable) {
  const Error low = Error::generic("disk gone");
  struct Case {
    ShelfError e;
    const char* message;
    const char* debug;
  } cases[] = {
      {ShelfError::missing("Emma", "/shelves/a"), "there is no book `Emma` on /shelves/a",
       "Missing { title: \"Emma\", path: \"/shelves/a\" }"},
      {ShelfError::full(), "the shelf is full", "Full"},
      {ShelfError::moved(Slot{4}, ErrorRange{2, 9}), "the book moved to Slot(4) (2..9)",
       "Moved { slot: Slot(4), span: 2..9 }"},
      {ShelfError::unreadable(low), "failed to read the shelf", "Unreadable(Error(\"disk gone\"))"},
      {ShelfError::unreadable(std::nullopt), "failed to read the shelf", "Unreadable"},
      {ShelfError::damaged(Slot{7}), "the shelf is damaged", "Damaged(Slot(7))"},
      // u128 values in decimal; a placeholder naming no field stays as written; text as is.
      {ShelfError::huge(12, make_u128(1, 0), "as is"),
       "a book of 12 bytes with id 18446744073709551616; {unknown} stays",
       "Huge { size: 12, id: 18446744073709551616, note: as is }"},
      {ShelfError::io(std::filesystem::path("/s/a")), "I/O error on shelf [/s/a]",
       "Io { path: Some(\"/s/a\") }"},
      {ShelfError::io(std::nullopt), "I/O error on shelf []", "Io { path: None }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_EQ(ShelfError::missing("Emma", "/x").title(), "Emma");
  EXPECT_EQ(ShelfError::full().title(), "");  // a field the variant does not carry
  // Row 3 is Unreadable, whose debug form shows a cause; row 0, Missing, has plain fields.
  EXPECT_TRUE(ShelfError::kVariants[3].wraps());
  EXPECT_FALSE(ShelfError::kVariants[0].wraps());
}

// to_error() attaches the ShelfError itself as the typed detail, so a caller holding the general
// Error can still get back to the kind.
TEST(ErrorTable, ConversionKeepsCodeCauseAndTypedValue) {
  const Error low = Error::generic("disk gone");
  const Error e = ShelfError::unreadable(low).to_error();
  EXPECT_TRUE(e.is(kShelfDomain, static_cast<int>(ShelfError::Kind::Unreadable)));
  EXPECT_EQ(e.message(), "failed to read the shelf");
  ASSERT_TRUE(e.has_cause());
  EXPECT_EQ(e.cause(), low);
  EXPECT_EQ(e.category(), ErrorCategory::kIo);
  ASSERT_NE(e.detail<ShelfError>(), nullptr);
  EXPECT_EQ(e.detail<ShelfError>()->kind(), ShelfError::Kind::Unreadable);

  const Error plain = ShelfError::full().to_error();
  EXPECT_FALSE(plain.has_cause());
  EXPECT_EQ(plain.code(), 1);

  // The given detail takes the place of the ShelfError, so asking for the latter then yields null.
  const Error other = ShelfError::missing("Emma", "/a").to_error_with_detail(std::string("Emma"));
  ASSERT_NE(other.detail<std::string>(), nullptr);
  EXPECT_EQ(*other.detail<std::string>(), "Emma");
  EXPECT_EQ(other.detail<ShelfError>(), nullptr);
}

TEST(ErrorTable, EqualityComparesKindValuesAndCause) {
  EXPECT_EQ(ShelfError::missing("a", "/p"), ShelfError::missing("a", "/p"));
  EXPECT_NE(ShelfError::missing("a", "/p"), ShelfError::missing("b", "/p"));
  EXPECT_NE(ShelfError::full(), ShelfError::unreadable(std::nullopt));
  // Same kind and no field values on either side, so the cause alone makes these two differ.
  EXPECT_NE(ShelfError::unreadable(Error::generic("x")), ShelfError::unreadable(std::nullopt));
}

}  // namespace
}  // namespace oskel
