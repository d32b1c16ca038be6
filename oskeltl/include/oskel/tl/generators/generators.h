#pragma once

// Synthetic documents for filling stores: templates of parts, each appending a piece of JSON text
// to the document being built. Literal parts carry the punctuation and property names; the
// varying values come from parts that cycle through sets of values. Nothing is random: every
// starting position and hash seed is derived from one seed counter, so the same sequence of
// builds always yields the same documents.
//
// Two templates exist: a sample log event (an HTTP request span event with trace context and
// resource attributes) for every object name but "series", and a metric sample (resource
// attributes, six declared counters with their values, four labels) for "series".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::tl {

// The step between the seed counter's derived values.
inline constexpr std::uint64_t kGeneratorSeedStep = 15'484'489;

// One piece of a document. `write` appends to `out` and may advance the part's own state; its
// error only passes on a failure of the output, which an in-memory text never has.
class GeneratorPart {
 public:
  virtual ~GeneratorPart() = default;
  virtual Result<void> write(std::string& out) = 0;
};

using GeneratorPartPtr = std::unique_ptr<GeneratorPart>;

class LiteralPart final : public GeneratorPart {
 public:
  explicit LiteralPart(std::string text) : text_(std::move(text)) {}
  Result<void> write(std::string& out) override;

 private:
  std::string text_;
};

// Writes `current` in decimal, then steps it on through [min, max), wrapping back to `min`.
class RangePart final : public GeneratorPart {
 public:
  // `current` must lie in [min, max) and `max` above `min`.
  RangePart(std::uint64_t min, std::uint64_t max, std::uint64_t current);
  Result<void> write(std::string& out) override;
  std::uint64_t current() const { return current_; }

 private:
  std::uint64_t min_;
  std::uint64_t max_;
  std::uint64_t current_;
};

// Runs its parts in turn, one per write, starting at `index`.
class ChoicePart final : public GeneratorPart {
 public:
  // `parts` is not empty; `index` is below its length.
  ChoicePart(std::vector<GeneratorPartPtr> parts, std::size_t index);
  Result<void> write(std::string& out) override;

 private:
  std::vector<GeneratorPartPtr> parts_;
  std::size_t index_;
};

// A hexadecimal id of `length` digits: blocks of eight digits, each the MurmurHash3 x86_32 hash
// with `seed` of the eight little-endian bytes of the values counter, counter + 1, ... (wrapping
// at 2^64), the last block cut to the digits left. Each write then advances the counter by one,
// modulo `modulus`, so consecutive ids overlap by all but one block.
class HexIdPart final : public GeneratorPart {
 public:
  // `modulus` is above 0.
  HexIdPart(std::size_t length, std::uint64_t counter, std::uint64_t modulus, std::uint32_t seed);
  Result<void> write(std::string& out) override;
  std::uint64_t counter() const { return counter_; }

 private:
  std::size_t length_;
  std::uint64_t counter_;
  std::uint64_t modulus_;
  std::uint32_t seed_;
};

// A 32-digit id grouped 8-4-4-4-12 with hyphens.
class UuidPart final : public GeneratorPart {
 public:
  UuidPart(std::uint64_t counter, std::uint64_t modulus, std::uint32_t seed)
      : id_(32, counter, modulus, seed) {}
  Result<void> write(std::string& out) override;

 private:
  HexIdPart id_;
  std::string digits_;
};

// Writes each value of its inner part `times` times in a row before asking the part again.
class RepeatPart final : public GeneratorPart {
 public:
  // `times` is at least 1.
  RepeatPart(GeneratorPartPtr inner, std::uint64_t times);
  Result<void> write(std::string& out) override;

 private:
  GeneratorPartPtr inner_;
  std::uint64_t times_;
  // The inner part's last value and how many more writes repeat it.
  std::string cached_;
  std::uint64_t remaining_ = 0;
};

// Runs its parts in order, stopping at the first error. A generator is a template part.
class TemplatePart final : public GeneratorPart {
 public:
  explicit TemplatePart(std::vector<GeneratorPartPtr> parts) : parts_(std::move(parts)) {}
  Result<void> write(std::string& out) override;

 private:
  std::vector<GeneratorPartPtr> parts_;
};

// The template of a literal `"`, `part` and a literal `"`.
GeneratorPartPtr quoted_part(GeneratorPartPtr part);
// `"metric`, the name part, then `":{"kind":"Sum"},` (without the comma when `last`).
GeneratorPartPtr metric_declaration(GeneratorPartPtr name, bool last);
// `"`, the prefix, the name part, `":`, the value part, then a comma unless `last`.
GeneratorPartPtr named_value(std::string_view prefix, GeneratorPartPtr name, GeneratorPartPtr value,
                             bool last);

// A generator for `object`: the metric sample template when the name is exactly "series", else
// the event template. Advances `seed` by 16 or 8 seed steps, so generators built one after
// another start from different positions.
GeneratorPartPtr build_generator(std::uint64_t& seed, std::string_view object);

}  // namespace oskel::tl
