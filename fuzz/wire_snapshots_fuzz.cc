// Messages of the "snapshots" channel from a peer and the replication records inside them: the
// first byte picks the message (or record, or a file piece's deflate stream), the rest is its
// bytes. A text that reads writes back to a text that reads again and writes back to the same
// bytes; a stream that inflates deflates to one that inflates to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"

namespace {

namespace bytes = oskel::bytes;
using namespace oskel::cluster::snapshots;

// What a writer with a result gives: the text, or none when it refuses the value.
template <class T>
std::optional<std::string> written(const T& value) {
  std::string out;
  if (!append_json(out, value)) return std::nullopt;
  return out;
}

std::optional<std::string> legacy_written(const auto& value) {
  std::string out;
  // A value read from the older form holds nothing that form cannot carry.
  if (!bytes::append_legacy_json(out, value)) std::abort();
  return out;
}

// The text written for what `text` reads as; none when it does not read (or the writer refuses
// what it read, which only a current form may hold).
std::optional<std::string> rewrite(int kind, std::string_view text) {
  switch (kind) {
    case 0: {
      auto m = parse_begin_exchange_request(text);
      if (!m) return std::nullopt;
      std::string out;
      append_json(out, *m);
      auto again = parse_begin_exchange_request(out);
      if (!again || !(*again == *m)) std::abort();
      return out;
    }
    case 1: {
      auto m = parse_begin_exchange_response(text);
      if (!m) return std::nullopt;
      auto out = written(*m);
      if (!out && std::holds_alternative<BeginExchangeResponse::LegacyNeedsUpdate>(m->value)) {
        std::abort();
      }
      return out;
    }
    case 2:
    case 3: {
      const bool legacy = kind == 3;
      auto m = parse_begin_operations_command(text, legacy);
      if (!m) return std::nullopt;
      std::string out;
      if (!append_json(out, *m, legacy)) {
        if (legacy) std::abort();
        return std::nullopt;
      }
      return out;
    }
    case 4: {
      auto m = parse_snapshot_command(text);
      if (!m) return std::nullopt;
      auto out = written(*m);
      if (!out && std::holds_alternative<SnapshotCommand::LegacyApply>(m->value)) std::abort();
      if (out) {
        auto again = parse_snapshot_command(*out);
        if (!again || !(*again == *m)) std::abort();
      }
      return out;
    }
    case 5: {
      auto m = parse_snapshot_reply(text);
      if (!m) return std::nullopt;
      std::string out;
      append_json(out, *m);
      auto again = parse_snapshot_reply(out);
      if (!again || !(*again == *m)) std::abort();
      return out;
    }
    case 6: {
      auto m = bytes::parse_replication_manifest(text);
      if (!m) return std::nullopt;
      return bytes::to_json(*m);
    }
    case 7: {
      auto m = bytes::parse_legacy_replication_manifest(text);
      if (!m) return std::nullopt;
      return legacy_written(*m);
    }
    case 8: {
      auto m = bytes::parse_manifest_operations(text);
      if (!m) return std::nullopt;
      // A received operation is named in messages and applied as the file kind it changes.
      for (const bytes::ManifestOperation& op : *m) {
        if (op.text().empty()) std::abort();
        if (!(bytes::kind_file_id(bytes::kind_of(op)) == op.file_id())) std::abort();
      }
      std::string out;
      bytes::append_json(out, std::span<const bytes::ManifestOperation>(*m));
      return out;
    }
    case 9: {
      auto m = bytes::parse_legacy_manifest_operation(text);
      if (!m) return std::nullopt;
      return legacy_written(*m);
    }
    case 10: {
      auto m = bytes::parse_replication_operation(text);
      if (!m) return std::nullopt;
      return bytes::to_json(*m);
    }
    default: {
      auto m = bytes::parse_legacy_replication_operation(text);
      if (!m) return std::nullopt;
      return legacy_written(*m);
    }
  }
}

// A file piece: at most `limit` bytes out of a stream, the limit from the input's second byte.
void check_inflate(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  const std::uint64_t limit = std::uint64_t{input[0]} << 6;
  const auto stream = input.subspan(1);
  const auto piece = inflate_raw(stream, limit);
  if (!piece) return;
  if (piece->size() > limit) std::abort();
  const std::string again = deflate_raw(*piece);
  const auto reread = inflate_raw(
      std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), limit);
  if (!reread || *reread != *piece) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 13;
  if (kind == 12) {
    check_inflate(std::span(data + 1, size - 1));
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto first = rewrite(kind, text);
  if (!first) return 0;
  const auto second = rewrite(kind, *first);
  if (!second || *second != *first) std::abort();
  return 0;
}
