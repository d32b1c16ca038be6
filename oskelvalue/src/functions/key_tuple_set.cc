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
  slot.tag = Slot::kLong;
  std::memcpy(slot.bytes, &data, sizeof data);
  std::memcpy(slot.bytes + sizeof data, &size, sizeof size);
}

const KeyTupleSet::TextKeys::Slot* KeyTupleSet::TextKeys::find(std::string_view text,
                                                               std::uint64_t h) const {
  if (slots_.empty()) return nullptr;
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == h && s.text() == text) return &s;
  }
}

void KeyTupleSet::TextKeys::grow() {
  decltype(slots_) old(std::max<std::size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    std::size_t i = s.hash & mask_;
    while (slots_[i].hash != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

bool KeyTupleSet::TextKeys::insert_hashed(std::string_view text, std::uint64_t h) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  std::size_t i = h & mask_;
  for (;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.hash == 0) break;
    if (s.hash == h && s.text() == text) return true;
  }
  Slot& slot = slots_[i];
  slot.hash = h;
  if (text.size() <= kInline) {
    slot.tag = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(slot.bytes, text.data(), text.size());
  } else {
    set_long(slot, keep(text), text.size());
  }
  ++size_;
  return false;
}

KeyTupleSet::TextKeys KeyTupleSet::TextKeys::clone() const {
  TextKeys copy;
  copy.slots_ = slots_;
  copy.mask_ = mask_;
  copy.size_ = size_;
  for (Slot& s : copy.slots_) {
    if (s.hash != 0 && s.tag == Slot::kLong) set_long(s, copy.keep(s.text()), s.text().size());
  }
  return copy;
}

}  // namespace oskel::value
