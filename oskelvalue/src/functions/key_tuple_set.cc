#include "oskel/value/functions/key_tuple_set.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"

namespace oskel::value {

std::uint64_t KeyTupleSet::hash(std::span<const Value> key) {
  return GroupKeyHash::mix(InlineList::hash_slice(key));
}

void KeyTupleSet::store(std::uint64_t hash, InlineList key) {
  // Keys are counted in 32 bits; a set this large would not fit in memory long before.
  if (keys_.size() >= UINT32_MAX) panic("a distinct key set outgrew 2^32 keys");
  const auto index = static_cast<std::uint32_t>(keys_.size());
  keys_.push_back(std::move(key));
  set_.insert(Slot{hash, index});
}

namespace {

// Text blocks: most keys are short, so a block holds thousands; a long text gets one of its own.
constexpr std::size_t kTextBlockSize = 64 * 1024;

}  // namespace

std::uint64_t KeyTupleSet::TextKeys::hash(std::string_view text) {
  return GroupKeyHash::mix(std::hash<std::string_view>{}(text));
}

const char* KeyTupleSet::TextKeys::keep(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > kTextBlockSize / 4) {
    auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(block.get(), text.data(), text.size());
    return block.get();
  }
  if (free_size_ < text.size()) {
    free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kTextBlockSize)).get();
    free_size_ = kTextBlockSize;
  }
  char* out = free_;
  std::memcpy(out, text.data(), text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return out;
}

bool KeyTupleSet::TextKeys::insert_if_absent(std::string_view text) {
  // One probe: the slot goes in pointing at the caller's bytes when they are long, and a new
  // one then points at the set's own copy (its hash and text stay as they were).
  const auto [it, inserted] = set_.insert(Slot::of(hash(text), text));
  if (inserted && text.size() > kInline) const_cast<Slot&>(*it).data = keep(text);
  return !inserted;
}

KeyTupleSet::TextKeys KeyTupleSet::TextKeys::clone() const {
  TextKeys copy;
  copy.set_.reserve(set_.size());
  for (const Slot& s : set_) {
    const auto it = copy.set_.insert(s).first;
    if (s.size > kInline) const_cast<Slot&>(*it).data = copy.keep(s.text());
  }
  return copy;
}

}  // namespace oskel::value
