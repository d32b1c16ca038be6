#pragma once

// Little-endian integers in byte buffers, read and written byte by byte through memcpy (never
// by casting structs), so alignment and host order do not matter.
//
// Raw forms take a pointer to at least sizeof(T) bytes of any byte type (std::byte, uint8_t,
// char, unsigned char). Checked forms take a span and an offset and answer none when the span
// is too short, for readers of outside bytes. Append forms add to a byte container.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "oskel/std/u128.h"

namespace oskel {

template <class B>
concept ByteType =
    std::same_as<std::remove_cv_t<B>, std::byte> ||
    std::same_as<std::remove_cv_t<B>, std::uint8_t> || std::same_as < std::remove_cv_t<B>,
char > || std::same_as<std::remove_cv_t<B>, unsigned char>;

template <class T>
concept LeInteger = std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, u128>;

namespace endian_detail {
template <class T>
constexpr T byteswap_any(T v) {
  if constexpr (std::same_as<T, u128>) {
    return (static_cast<u128>(std::byteswap(static_cast<std::uint64_t>(v))) << 64) |
           std::byteswap(static_cast<std::uint64_t>(v >> 64));
  } else {
    return std::byteswap(v);
  }
}
}  // namespace endian_detail

template <LeInteger T, ByteType B>
inline T load_le(const B* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = endian_detail::byteswap_any(v);
  return v;
}

template <LeInteger T, ByteType B>
inline void store_le(B* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = endian_detail::byteswap_any(v);
  std::memcpy(p, &v, sizeof(T));
}

template <ByteType B>
inline std::uint16_t load_u16_le(const B* p) {
  return load_le<std::uint16_t>(p);
}
template <ByteType B>
inline std::uint32_t load_u32_le(const B* p) {
  return load_le<std::uint32_t>(p);
}
template <ByteType B>
inline std::uint64_t load_u64_le(const B* p) {
  return load_le<std::uint64_t>(p);
}
template <ByteType B>
inline u128 load_u128_le(const B* p) {
  return load_le<u128>(p);
}

template <ByteType B>
inline void store_u16_le(B* p, std::uint16_t v) {
  store_le(p, v);
}
template <ByteType B>
inline void store_u32_le(B* p, std::uint32_t v) {
  store_le(p, v);
}
template <ByteType B>
inline void store_u64_le(B* p, std::uint64_t v) {
  store_le(p, v);
}
template <ByteType B>
inline void store_u128_le(B* p, u128 v) {
  store_le(p, v);
}

// Checked reads: none when [offset, offset + sizeof(T)) is not inside `bytes`.
template <LeInteger T, ByteType B, std::size_t E>
inline std::optional<T> read_le(std::span<B, E> bytes, std::size_t offset = 0) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  return load_le<T>(bytes.data() + offset);
}
// Checked writes: false when the range is not inside `bytes`.
template <LeInteger T, ByteType B, std::size_t E>
inline bool write_le(std::span<B, E> bytes, std::size_t offset, T v) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  store_le(bytes.data() + offset, v);
  return true;
}

// Appends the little-endian bytes of `v` to a container of bytes (std::string,
// std::vector<std::uint8_t>, std::vector<std::byte>, ...).
template <LeInteger T, class Container>
requires ByteType<typename Container::value_type>
inline void append_le(Container& out, T v) {
  typename Container::value_type buf[sizeof(T)];
  store_le(buf, v);
  out.insert(out.end(), buf, buf + sizeof(T));
}

// Named append forms for the common widths: `put_le32(out, v)` appends the 4 bytes of `v`.
template <class Container>
requires ByteType<typename Container::value_type>
inline void put_le16(Container& out, std::uint16_t v) { append_le(out, v); }
template <class Container>
requires ByteType<typename Container::value_type>
inline void put_le32(Container& out, std::uint32_t v) { append_le(out, v); }
template <class Container>
requires ByteType<typename Container::value_type>
inline void put_le64(Container& out, std::uint64_t v) { append_le(out, v); }
template <class Container>
requires ByteType<typename Container::value_type>
inline void put_le128(Container& out, u128 v) { append_le(out, v); }

}  // namespace oskel
