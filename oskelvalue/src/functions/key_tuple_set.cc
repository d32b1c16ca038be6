#include "oskel/value/functions/key_tuple_set.h"

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/value/text_hash.h"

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
  if (text.size() <= kInline) return hash(ShortText::of(text));
  const std::uint64_t h = GroupKeyHash::mix(hash_text_bytes(text));
  return h == 0 ? 1 : h;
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

void KeyTupleSet::TextKeys::set_long(Slot& slot, const char* data, std::size_t size) {
  slot.key.tag = ShortText::kLong;
  std::memcpy(slot.key.bytes, &data, sizeof data);
  std::memcpy(slot.key.bytes + sizeof data, &size, sizeof size);
}

const KeyTupleSet::TextKeys::Slot* KeyTupleSet::TextKeys::find(std::string_view text,
                                                               std::uint64_t h) const {
  if (slots_ == nullptr) return nullptr;
  if (text.size() <= kInline) {
    const ShortText key = ShortText::of(text);
    for (std::size_t i = h & mask_;; ++i) {
      const Slot& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == h && s.key == key) return &s;
    }
  }
  for (std::size_t i = h & mask_;; ++i) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == h && s.key.tag == ShortText::kLong && s.text() == text) return &s;
  }
}

void KeyTupleSet::TextKeys::lengthen() {
  extent_ += kPastHomes;
  block_.grow(extent_ * sizeof(Slot));
  slots_ = reinterpret_cast<Slot*>(block_.data());
}

void KeyTupleSet::TextKeys::place(const Slot& s) {
  std::size_t i = s.hash & mask_;
  while (slots_[i].hash != 0) ++i;
  if (i + 1 == extent_) lengthen();
  slots_[i] = s;
}

// The block doubles at its end (the new places are free) and every slot is taken out and placed
// again from its new home, which is its old one or that plus the old number of homes. The homes
// are visited in order, so a slot placed in the lower half lands at its old place or before it,
// over places already visited, and one placed in the upper half lands among slots already moved:
// no run a placed slot was probed through is broken by a later move. The slots past the old
// homes are taken out first, since slots bound for the upper half would otherwise run over them,
// and are placed last.
void KeyTupleSet::TextKeys::grow() {
  if (slots_ == nullptr) {
    mask_ = kFirstHomes - 1;
    extent_ = kFirstHomes + kPastHomes;
    block_.grow(extent_ * sizeof(Slot));
    slots_ = reinterpret_cast<Slot*>(block_.data());
    return;
  }
  const std::size_t old_homes = mask_ + 1;
  std::vector<Slot> past;
  for (std::size_t i = old_homes; i < extent_; ++i) {
    if (slots_[i].hash == 0) continue;
    past.push_back(slots_[i]);
    slots_[i].hash = 0;
  }
  mask_ = 2 * old_homes - 1;
  extent_ = 2 * old_homes + kPastHomes;
  block_.grow(extent_ * sizeof(Slot));
  slots_ = reinterpret_cast<Slot*>(block_.data());
  for (std::size_t i = 0; i < old_homes; ++i) {
    if (slots_[i].hash == 0) continue;
    const Slot s = slots_[i];
    slots_[i].hash = 0;
    place(s);
  }
  for (const Slot& s : past) place(s);
}

// A short text's slot holds it whole, zero past its end, and never equals a long text's slot (by
// their tags).
bool KeyTupleSet::TextKeys::insert_short(const ShortText& text, std::uint64_t h) {
  if ((size_ + 1) * 4 > homes() * 3) grow();
  std::size_t i = h & mask_;
  for (;; ++i) {
    const Slot& s = slots_[i];
    if (s.hash == 0) break;
    if (s.hash == h && s.key == text) return true;
  }
  if (i + 1 == extent_) lengthen();
  Slot& slot = slots_[i];
  slot.hash = h;
  slot.key = text;
  ++size_;
  return false;
}

bool KeyTupleSet::TextKeys::insert_hashed(std::string_view text, std::uint64_t h) {
  if (text.size() <= kInline) return insert_short(ShortText::of(text), h);
  if ((size_ + 1) * 4 > homes() * 3) grow();
  std::size_t i = h & mask_;
  for (;; ++i) {
    const Slot& s = slots_[i];
    if (s.hash == 0) break;
    if (s.hash == h && s.key.tag == ShortText::kLong && s.text() == text) return true;
  }
  if (i + 1 == extent_) lengthen();
  Slot& slot = slots_[i];
  slot.hash = h;
  set_long(slot, keep(text), text.size());
  ++size_;
  return false;
}

KeyTupleSet::TextKeys KeyTupleSet::TextKeys::clone() const {
  TextKeys copy;
  if (slots_ == nullptr) return copy;
  copy.block_.grow(extent_ * sizeof(Slot));
  copy.slots_ = reinterpret_cast<Slot*>(copy.block_.data());
  std::memcpy(copy.slots_, slots_, extent_ * sizeof(Slot));
  copy.mask_ = mask_;
  copy.extent_ = extent_;
  copy.size_ = size_;
  for (std::size_t i = 0; i < extent_; ++i) {
    Slot& s = copy.slots_[i];
    if (s.hash != 0 && s.key.tag == ShortText::kLong) {
      set_long(s, copy.keep(s.text()), s.text().size());
    }
  }
  return copy;
}

}  // namespace oskel::value
