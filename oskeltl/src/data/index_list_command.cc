#include "oskel/tl/data/index_list_command.h"

#include <filesystem>

#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/std/u128.h"

namespace oskel::tl {

namespace {

// The id as the number it was made from: its bytes are that number, most significant first.
u128 index_id_number(const bytes::IndexId& id) {
  u128 n = 0;
  for (std::uint8_t b : id) n = (n << 8) | b;
  return n;
}

// The kind as the listing names it.
std::string_view kind_name(bytes::IndexKind kind) {
  switch (kind) {
    case bytes::IndexKind::Bitmap: return "Bitmap";
    case bytes::IndexKind::Hashmap4: return "Hashmap4";
    case bytes::IndexKind::BTree4: return "BTree4";
  }
  return "unknown";
}

}  // namespace

Result<void, UtilityError> index_list_command(std::string path, std::FILE* out) {
  auto set = bytes::IndexSet::open_file(std::filesystem::path(path));
  if (!set) return fail(command_failed("opening index set", set.error()));
  std::string text;
  for (const bytes::IndexSet::TableEntry& e : (*set)->table()) {
    const std::uint64_t size = e.end >= e.start ? e.end - e.start : 0;
    text += format_u128(index_id_number(e.id));
    text += ": ";
    text += kind_name(e.kind);
    text += " (" + std::to_string(size) + "b)\n";
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return {};
}

}  // namespace oskel::tl
