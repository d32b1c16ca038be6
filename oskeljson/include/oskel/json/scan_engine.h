#pragma once

// The state machine of the structural scan (see tape.h), as a template over hooks so that the
// raw-JSON column accessors run their member matching inside the same single pass.
//
// Two paths drive the machine and give the same tape for every compact JSON text:
// - the byte path visits every byte;
// - the block path (AVX2) classifies 64 bytes at a time, works out on the bits which bytes are
//   escaped and which lie inside strings, and visits only the opening quotation mark of each
//   string and the structural bytes outside strings (comma, colon, brackets, braces, backslash).
// The byte path defines the behaviour; on text that is not compact JSON (whitespace or stray bytes
// between tokens) the two may differ, since the block path never looks at non-structural bytes.
//
// Hooks (all called on both paths at the same points):
//   void member_name(const JsonScanner&, uint32_t name_index)  at a ":" outside strings, with the
//       index of the entry written just before it (the member name when the text is well formed);
//       called only when such an entry exists.
//   void open_object(const JsonScanner&)   at every "{" outside strings.
//   void close_object(const JsonScanner&)  at every "}" outside strings, before the close.
//   Each hook is called after the container stack has its depth at that byte (before a push or
//   pop of the bracket itself).

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "oskel/json/cpu.h"
#include "oskel/std/bits.h"
#include "oskel/json/tape.h"

namespace oskel::json {

struct JsonScanNoHooks {
  void member_name(const JsonScanner&, uint32_t) {}
  void open_object(const JsonScanner&) {}
  void close_object(const JsonScanner&) {}
};

// Documents with at least this many bytes between the outer brackets take the block path.
inline constexpr size_t kJsonBlockPathMinBytes = 161;

namespace scan_detail {

template <class Hooks>
class Engine {
 public:
  // The state the machine changes at every token. The engine works on its own copy (loaded from
  // the scanner here, written back by save()): the loops then keep it in registers, where fields
  // of the scanner would have to be reloaded after every byte stored into the tape, which may
  // alias them.
  // The chain links are kept apart (see links_): they are indexed by role, and a structure with
  // an indexed member stays in memory as a whole.
  struct State {
    size_t token_start;
    uint32_t first_child;
    uint32_t child_count;
    uint8_t token_state;
    uint8_t has_escape;
    uint8_t pending_backslash;
    uint8_t failed;
    uint8_t roles[2];
  };

  Engine(JsonScanner& s, const uint8_t* text, Hooks& hooks)
      : s_(s), t_(text), h_(hooks), links_(s.links_) {
    st_.token_start = s_.token_start_;
    st_.first_child = s_.first_child_;
    st_.child_count = s_.child_count_;
    st_.token_state = s_.token_state_;
    st_.has_escape = s_.has_escape_;
    st_.pending_backslash = s_.pending_backslash_;
    st_.failed = s_.failed_;
    st_.roles[0] = s_.roles_[0];
    st_.roles[1] = s_.roles_[1];
  }

  // A copy of `e` working on `links`.
  Engine(const Engine& e, JsonScanner::LinkSlot* links)
      : s_(e.s_), t_(e.t_), h_(e.h_), st_(e.st_), links_(links) {}

  // Writes the state back into the scanner (the links are the scanner's own).
  void save() const {
    s_.token_start_ = st_.token_start;
    s_.first_child_ = st_.first_child;
    s_.child_count_ = st_.child_count;
    s_.token_state_ = st_.token_state;
    s_.has_escape_ = st_.has_escape;
    s_.pending_backslash_ = st_.pending_backslash;
    s_.failed_ = st_.failed;
    s_.roles_[0] = st_.roles[0];
    s_.roles_[1] = st_.roles[1];
  }

  // The failure step of the scanner (counted there), applied to the engine's state.
  void fail() {
    s_.fail();
    st_.failed = 1;
    st_.roles[0] = 0;
    st_.roles[1] = 0;
    for (size_t k = 0; k < 4; ++k) links_[k].has_previous = 0;
  }

  uint32_t write_entry(JsonTapeKind kind) {
    auto& nodes = s_.tape_.nodes;
    const uint32_t i = static_cast<uint32_t>(nodes.size() - 1);
    auto& slot = links_[(st_.child_count & 1) != 0 ? st_.roles[1] : st_.roles[0]];
    // The previous entry of the chain links here. The first entry of a chain has none: its own
    // link (zero, as the spare entry is fresh) is written instead, so the store is not a branch
    // that depends on where the entry falls in its container.
    const uint32_t linked = 0u - static_cast<uint32_t>(slot.has_previous != 0);
    nodes[(slot.previous & linked) | (i & ~linked)].next = static_cast<uint16_t>(i & linked);
    slot.has_previous = 1;
    slot.previous = i;
    ++st_.child_count;
    nodes.emplace_back(JsonTapeNode{});
    nodes[i].kind = kind;
    return i;
  }

  void write_number(size_t end) {
    const uint32_t i = write_entry(JsonTapeKind::Number);
    auto& n = s_.tape_.nodes[i];
    n.start = static_cast<uint32_t>(st_.token_start);
    n.length = static_cast<uint32_t>(end - st_.token_start);
  }

  void write_string(size_t p) {
    const uint32_t i = write_entry(JsonTapeKind::String);
    auto& n = s_.tape_.nodes[i];
    n.flag = st_.has_escape;
    n.start = static_cast<uint32_t>(st_.token_start);
    n.length = static_cast<uint32_t>(p - st_.token_start + 1);
  }

  // What the byte after a ",", a ":" or an "[" starts (value_start).
  enum ValueStart : uint8_t { kOpensItself, kNumber, kCloseBracket, kTrue, kFalse, kNull };
  static constexpr std::array<uint8_t, 256> kValueStarts = [] {
    std::array<uint8_t, 256> t{};
    t.fill(kNumber);
    t['"'] = t['['] = t['{'] = kOpensItself;
    t[']'] = kCloseBracket;
    t['t'] = kTrue;
    t['f'] = kFalse;
    t['n'] = kNull;
    return t;
  }();

  // Applied to the byte at q that follows a ",", a ":" or an "[" (q never passes the closing
  // bracket of the outer container, which is part of the text). Strings and containers start at
  // their own structural byte; they and numbers, the common cases, are told apart from a table
  // without a branch.
  void value_start(size_t q, bool after_open_bracket) {
    const uint8_t b = t_[q];
    uint8_t what = kValueStarts[b];
    if (what >= kCloseBracket) [[unlikely]] {
      switch (what) {
        case kCloseBracket:
          if (after_open_bracket) return;
          what = kNumber;
          break;
        case kTrue:
        case kFalse: {
          const uint32_t i = write_entry(JsonTapeKind::Boolean);
          s_.tape_.nodes[i].flag = what == kTrue ? 1 : 0;
          st_.token_state = JsonScanner::kInLiteral;
          return;
        }
        default:
          write_entry(JsonTapeKind::Null);
          st_.token_state = JsonScanner::kInLiteral;
          return;
      }
    }
    // All ones for a number, else zero.
    const size_t number = size_t{0} - static_cast<size_t>(what == kNumber);
    st_.token_state =
        static_cast<uint8_t>((JsonScanner::kInNumber & number) | (st_.token_state & ~number));
    st_.token_start = (q & number) | (st_.token_start & ~number);
  }

  void comma(size_t p) {
    st_.token_start = 0;
    st_.token_state = JsonScanner::kBetween;
    value_start(p + 1, false);
  }

  void colon(size_t p) {
    if (s_.tape_.nodes.size() >= 2) {
      h_.member_name(s_, static_cast<uint32_t>(s_.tape_.nodes.size() - 2));
    }
    value_start(p + 1, false);
  }

  void start_string(size_t p) {
    st_.token_start = p;
    st_.token_state = JsonScanner::kInString;
    st_.has_escape = 0;
  }

  void open(size_t p, bool object) {
    if (object) h_.open_object(s_);
    const uint32_t i = write_entry(object ? JsonTapeKind::Object : JsonTapeKind::Array);
    {
      auto& n = s_.tape_.nodes[i];
      n.count = 0;
      n.start = static_cast<uint32_t>(p);
      n.length = 0;
    }
    if (s_.stack_.size() >= kJsonScanMaxOpenFrames) {
      fail();
    } else {
      // Filled in place: a frame built aside and copied in is stored field by field and read back
      // whole, which stalls the store-to-load forwarding at every container.
      JsonScanner::Frame& f = s_.stack_.emplace_back();
      std::memcpy(f.links, links_, sizeof f.links);
      f.token_start = st_.token_start;
      f.token_state = st_.token_state;
      f.has_escape = st_.has_escape;
      f.roles[0] = st_.roles[0];
      f.roles[1] = st_.roles[1];
      f.first_child = st_.first_child;
      f.child_count = st_.child_count;
      for (size_t k = 0; k < 4; ++k) links_[k] = {};
      st_.token_start = 0;
      st_.token_state = JsonScanner::kBetween;
      st_.roles[0] = object ? 1 : 3;
      st_.roles[1] = object ? 2 : 3;
      st_.first_child = static_cast<uint32_t>(s_.tape_.nodes.size() - 1);
      st_.child_count = 0;
    }
    if (!object) value_start(p + 1, true);
  }

  void close(size_t p, bool object) {
    if (object) h_.close_object(s_);
    st_.token_start = 0;
    st_.token_state = JsonScanner::kBetween;
    if (s_.stack_.empty()) {
      fail();
      return;
    }
    const uint32_t f = st_.first_child;
    const uint32_t c = st_.child_count;
    const JsonScanner::Frame& fr = s_.stack_.back();
    std::memcpy(links_, fr.links, sizeof fr.links);
    st_.token_start = fr.token_start;
    st_.token_state = fr.token_state;
    st_.has_escape = fr.has_escape;
    st_.roles[0] = fr.roles[0];
    st_.roles[1] = fr.roles[1];
    st_.first_child = fr.first_child;
    st_.child_count = fr.child_count;
    s_.stack_.pop_back();
    auto& e = s_.tape_.nodes[f == 0 ? 0 : f - 1];
    if (e.kind == JsonTapeKind::Array && !object) {
      e.count = static_cast<uint16_t>(c);
      e.length = static_cast<uint32_t>(p - e.start + 1);
    } else if (e.kind == JsonTapeKind::Object && object) {
      e.count = static_cast<uint16_t>(c / 2);
      e.length = static_cast<uint32_t>(p - e.start + 1);
    }
  }

  // A quotation mark or backslash inside a string (both paths).
  void in_string(size_t p, uint8_t c) {
    if (c == '"') {
      if (st_.pending_backslash) {
        st_.has_escape = 1;
        st_.pending_backslash = 0;
      } else {
        write_string(p);
        st_.token_state = JsonScanner::kBetween;
      }
    } else if (c == '\\') {
      if (st_.pending_backslash) {
        st_.has_escape = 1;
        st_.pending_backslash = 0;
      } else {
        const uint8_t nb = t_[p + 1];
        if (nb == '"' || nb == '\\') {
          st_.pending_backslash = 1;
        } else {
          st_.has_escape = 1;
        }
      }
    }
  }

  // The byte path over [from, to). The loops run on a copy of the engine that lives only in
  // registers and the stack frame of the loop, with its own copy of the links.
  __attribute__((flatten)) void run_bytes(size_t from, size_t to) {
    JsonScanner::LinkSlot links[4];
    std::memcpy(links, links_, sizeof links);
    Engine local(*this, links);
    local.run_bytes_here(from, to);
    st_ = local.st_;
    std::memcpy(links_, links, sizeof links);
  }

  // The first byte at or after p and before `to` that a string's state looks at (a quotation
  // mark or a backslash), or `to`: sixteen bytes a step (most member names end within the
  // first), the bytes in between being no-ops; the last few bytes one at a time. The searches
  // keep their constants in vector registers, leaving the general ones to the machine's state.
  size_t next_string_byte(size_t p, size_t to) const {
    for (; p + 16 <= to; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_ + p));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
      if (m != 0) return p + static_cast<size_t>(__builtin_ctz(m));
    }
    while (p < to && t_[p] != '"' && t_[p] != '\\') ++p;
    return p;
  }

  // The same for a number's or a literal's state (a comma or a closing bracket).
  size_t next_token_end(size_t p, size_t to) const {
    for (; p + 16 <= to; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_ + p));
      // ']' and '}' are the only bytes that read as '}' with bit 5 set.
      const __m128i ends =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                       _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('}')));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ends));
      if (m != 0) return p + static_cast<size_t>(__builtin_ctz(m));
    }
    while (p < to && t_[p] != ',' && t_[p] != ']' && t_[p] != '}') ++p;
    return p;
  }

  void run_bytes_here(size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) {
      switch (st_.token_state) {
        case JsonScanner::kBetween:
          switch (t_[p]) {
            case '"': start_string(p); break;
            case ',': comma(p); break;
            case ':': colon(p); break;
            case '[': open(p, false); break;
            case '{': open(p, true); break;
            case ']': close(p, false); break;
            case '}': close(p, true); break;
            default: fail(); break;
          }
          break;
        case JsonScanner::kInString:
          p = next_string_byte(p, to);
          if (p == to) return;
          in_string(p, t_[p]);
          // The common run of a member: a colon or a comma right after a closed string, and a
          // quotation mark right after either, without a turn of the loop each.
          if (st_.token_state == JsonScanner::kBetween && p + 2 < to) {
            const uint8_t c = t_[p + 1];
            if (c == ':') {
              colon(++p);
            } else if (c == ',') {
              comma(++p);
            } else {
              break;
            }
            if (t_[p + 1] == '"') start_string(++p);
          }
          break;
        case JsonScanner::kInNumber:
          p = next_token_end(p, to);
          if (p == to) return;
          write_number(p);
          if (t_[p] == ',') {
            comma(p);
          } else {
            close(p, t_[p] == '}');
          }
          break;
        default:  // literal
          p = next_token_end(p, to);
          if (p == to) return;
          if (t_[p] == ',') {
            comma(p);
          } else {
            close(p, t_[p] == '}');
          }
          break;
      }
    }
  }

  // The bytes of one 64-byte block that the block path looks at, as bits (bit k is byte k).
  struct BlockBits {
    uint64_t quotes;
    uint64_t backslashes;
    uint64_t others;  // , : [ ] { }
    uint64_t colons;  // : (also among the others)
    uint64_t commas;  // , (also among the others)
  };

  // What one block hands on to the next.
  struct BlockCarry {
    uint64_t escaped;    // 1 when the next block's first byte is escaped by a backslash
    uint64_t in_string;  // all ones when the next block starts inside a string
  };

  __attribute__((target("avx2"))) static void classify32(const uint8_t* b, uint32_t& quotes,
                                                         uint32_t& backslashes, uint32_t& others,
                                                         uint32_t& colons, uint32_t& commas) {
    // Nibble tables: quotation mark 0x10, backslash 0x08, the other structural bytes 0x01-0x04.
    const __m256i low_table =
        _mm256_setr_epi8(0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x0C, 0x02, 0, 0,  //
                         0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x0C, 0x02, 0, 0);
    const __m256i high_table =
        _mm256_setr_epi8(0, 0, 0x14, 0x01, 0, 0x0A, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0,  //
                         0, 0, 0x14, 0x01, 0, 0x0A, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i cls = _mm256_and_si256(lo, hi);
    quotes =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
    backslashes =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
    colons =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(':'))));
    commas =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))));
    others = ~static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(0x07)), zero)));
  }

  __attribute__((target("avx2"))) static BlockBits classify64(const uint8_t* b) {
    uint32_t q0, q1, s0, s1, o0, o1, c0, c1, m0, m1;
    classify32(b, q0, s0, o0, c0, m0);
    classify32(b + 32, q1, s1, o1, c1, m1);
    return {q0 | uint64_t{q1} << 32, s0 | uint64_t{s1} << 32, o0 | uint64_t{o1} << 32,
            c0 | uint64_t{c1} << 32, m0 | uint64_t{m1} << 32};
  }

  // Bit k of the answer is the parity of bits 0..k of x: over the unescaped quotation marks, the
  // bytes from an opening quotation mark up to (not including) its closing one.
  static uint64_t prefix_xor_shifts(uint64_t x) { return prefix_xor(x); }

  // The same as one carry-less multiply by all ones. Written as the VEX instruction so that the
  // loop needs no target of its own and mixes no legacy SSE code into AVX2 code; run only when
  // json_clmul_enabled().
  static uint64_t prefix_xor_clmul(uint64_t x) {
    const __m128i a = _mm_cvtsi64_si128(static_cast<long long>(x));
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i r;
    asm("vpclmulqdq $0, %2, %1, %0" : "=x"(r) : "x"(a), "x"(ones));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
  }

  // The block path over [from, to). `clmul`: the in-string bits by carry-less multiply (see
  // json_clmul_enabled), otherwise by shifts.
  void run_blocks(size_t from, size_t to, bool clmul) {
    if (clmul) {
      run_blocks_with<true>(from, to);
    } else {
      run_blocks_with<false>(from, to);
    }
  }

  // Blocks of 64 bytes read unaligned from `from`; the last partial block is the 64 bytes ending
  // at `to` with the bytes already seen shifted out (a text shorter than one block is copied
  // into a block of spaces), so nothing outside [from, to) is looked at. In each block escapes
  // and strings are resolved on the bits, so a string costs one step at its opening quotation
  // mark (its closing one is the next unescaped quotation mark) and the structural bytes inside
  // strings are never visited.
  //
  // The machine's state lives in locals of this function for the whole run, and the tape is
  // written through a local pointer into entries grown ahead of each block: a byte stored into
  // the tape may alias any memory, so state kept in the engine or the scanner would be reloaded
  // after every entry. Each entry is written whole, once complete. The chain links are two
  // indexes, the last entry of the even and of the odd children (in an array, or a container
  // after a failure, every child follows the even one). A container's state goes into the
  // scanner's frame stack, whose depth the hooks read.
  template <bool Clmul>
  __attribute__((target("avx2"), flatten, noinline)) void run_blocks_with(size_t from, size_t to) {
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    JsonTapeNodes& tape = s_.tape_.nodes;
    std::vector<JsonScanner::Frame>& stack = s_.stack_;
    JsonScanner& s = s_;
    Hooks& hooks = h_;
    const uint8_t* const t = t_;

    // Full-width locals: byte-sized ones get packed into one register and unpacked at every use.
    size_t token_start = st_.token_start;
    uint32_t token_state = st_.token_state;
    uint32_t has_escape = st_.has_escape;
    // The roles of the current container's children: 1 and 2 in an object, 3 in an array, 0
    // after a failure. Only an object's children form two chains (names and values).
    uint32_t role0 = st_.roles[0];
    const auto role1_of = [](uint32_t role) { return role == 1 ? 2u : role; };
    uint32_t first_child = st_.first_child;
    uint32_t child_count = st_.child_count;
    const auto chain_of = [&](uint32_t role) {
      return links_[role].has_previous != 0 ? links_[role].previous : kNone;
    };
    uint32_t last_even = chain_of(role0);
    uint32_t last_odd = chain_of(role1_of(role0));

    uint32_t count = static_cast<uint32_t>(tape.size() - 1);  // entries written (the spare not)
    JsonTapeNode* nodes = tape.data();
    size_t room = tape.size();

    const auto put = [&](JsonTapeKind kind, uint8_t flag, uint32_t start, uint32_t length)
        __attribute__((always_inline)) {
      const uint32_t i = count;
      const uint32_t odd = child_count & static_cast<uint32_t>(role0 == 1);
      const uint32_t last = odd != 0 ? last_odd : last_even;
      // The first entry of a chain links to itself, overwritten just below: no branch on where
      // the entry falls in its container.
      nodes[last == kNone ? i : last].next = static_cast<uint16_t>(i);
      if (odd != 0) {
        last_odd = i;
      } else {
        last_even = i;
      }
      ++child_count;
      JsonTapeNode n;
      n.kind = kind;
      n.flag = flag;
      n.count = 0;
      n.start = start;
      n.length = length;
      n.next = 0;
      nodes[i] = n;
      count = i + 1;
    };
    // The scanner's failure step also marks the scanner failed (taken up at the end).
    const auto fail = [&] {
      s.fail();
      role0 = 0;
      last_even = kNone;
      last_odd = kNone;
    };
    const auto value_start = [&](size_t q, bool after_open_bracket) __attribute__((always_inline)) {
      uint8_t what = kValueStarts[t[q]];
      if (what >= kCloseBracket) [[unlikely]] {
        switch (what) {
          case kCloseBracket:
            if (after_open_bracket) return;
            what = kNumber;
            break;
          case kTrue:
          case kFalse:
            put(JsonTapeKind::Boolean, what == kTrue ? 1 : 0, 0, 0);
            token_state = JsonScanner::kInLiteral;
            return;
          default:
            put(JsonTapeKind::Null, 0, 0, 0);
            token_state = JsonScanner::kInLiteral;
            return;
        }
      }
      const size_t number = size_t{0} - static_cast<size_t>(what == kNumber);
      token_state =
          static_cast<uint32_t>((JsonScanner::kInNumber & number) | (token_state & ~number));
      token_start = (q & number) | (token_start & ~number);
    };
    const auto end_number = [&](size_t at) __attribute__((always_inline)) {
      if (token_state == JsonScanner::kInNumber) {
        put(JsonTapeKind::Number, 0, static_cast<uint32_t>(token_start),
            static_cast<uint32_t>(at - token_start));
      }
    };
    const auto open = [&](size_t at, bool object) {
      if (object) hooks.open_object(s);
      put(object ? JsonTapeKind::Object : JsonTapeKind::Array, 0, static_cast<uint32_t>(at), 0);
      if (stack.size() >= kJsonScanMaxOpenFrames) {
        fail();
      } else {
        JsonScanner::Frame& f = stack.emplace_back();
        f.links[0].has_previous = last_even;
        f.links[0].previous = last_odd;
        f.token_start = token_start;
        f.token_state = token_state;
        f.has_escape = static_cast<uint8_t>(has_escape);
        f.roles[0] = static_cast<uint8_t>(role0);
        f.roles[1] = static_cast<uint8_t>(role1_of(role0));
        f.first_child = first_child;
        f.child_count = child_count;
        token_start = 0;
        token_state = JsonScanner::kBetween;
        role0 = object ? 1 : 3;
        last_even = kNone;
        last_odd = kNone;
        first_child = count;
        child_count = 0;
      }
      if (!object) value_start(at + 1, true);
    };
    const auto close = [&](size_t at, bool object) {
      if (object) hooks.close_object(s);
      token_start = 0;
      token_state = JsonScanner::kBetween;
      if (stack.empty()) {
        fail();
        return;
      }
      const uint32_t f = first_child;
      const uint32_t c = child_count;
      const JsonScanner::Frame& fr = stack.back();
      last_even = fr.links[0].has_previous;
      last_odd = fr.links[0].previous;
      token_start = fr.token_start;
      token_state = fr.token_state;
      has_escape = fr.has_escape;
      role0 = fr.roles[0];
      first_child = fr.first_child;
      child_count = fr.child_count;
      stack.pop_back();
      JsonTapeNode& e = nodes[f == 0 ? 0 : f - 1];
      if (e.kind == JsonTapeKind::Array && !object) {
        e.count = static_cast<uint16_t>(c);
        e.length = static_cast<uint32_t>(at - e.start + 1);
      } else if (e.kind == JsonTapeKind::Object && object) {
        e.count = static_cast<uint16_t>(c / 2);
        e.length = static_cast<uint32_t>(at - e.start + 1);
      }
    };

    uint64_t carry_escaped = st_.pending_backslash;
    uint64_t carry_in_string = token_state == JsonScanner::kInString ? ~uint64_t{0} : 0;
    const auto block = [&](size_t p, const BlockBits& b) __attribute__((always_inline)) {
      // A backslash that is not itself escaped escapes the byte after it (the pending-backslash
      // rule of in_string, for every run length). Backslashes are rare: one step each.
      uint64_t escaped = carry_escaped;
      carry_escaped = 0;
      for (uint64_t bs = b.backslashes & ~escaped; bs != 0;) {
        const unsigned i = static_cast<unsigned>(__builtin_ctzll(bs));
        if (i == 63) {
          carry_escaped = 1;
          break;
        }
        escaped |= uint64_t{2} << i;
        bs &= ~(uint64_t{3} << i);
      }
      const uint64_t quotes = b.quotes & ~escaped;
      const uint64_t in =
          (Clmul ? prefix_xor_clmul(quotes) : prefix_xor_shifts(quotes)) ^ carry_in_string;
      carry_in_string = static_cast<uint64_t>(static_cast<int64_t>(in) >> 63);
      // Opening quotation marks, and the other structural bytes (a backslash among them fails)
      // outside strings.
      uint64_t events = ((b.others | b.backslashes) & ~in) | (quotes & in);
      // Each event writes at most two entries, and a string open since an earlier block one.
      const size_t need = 2 * static_cast<size_t>(__builtin_popcountll(events)) + 2;
      if (room - count < need) [[unlikely]] {
        tape.resize(std::max(count + need, room + room / 2));
        nodes = tape.data();
        room = tape.size();
      }
      if (token_state == JsonScanner::kInString) {
        // A string open since an earlier block ends at the first unescaped quotation mark.
        if (quotes == 0) {
          has_escape |= static_cast<uint32_t>(b.backslashes != 0);
          return;
        }
        const unsigned end = static_cast<unsigned>(__builtin_ctzll(quotes));
        has_escape |= static_cast<uint32_t>((b.backslashes & ((uint64_t{1} << end) - 1)) != 0);
        put(JsonTapeKind::String, static_cast<uint8_t>(has_escape),
            static_cast<uint32_t>(token_start), static_cast<uint32_t>(p + end - token_start + 1));
        token_state = JsonScanner::kBetween;
      }
      while (events != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctzll(events));
        events &= events - 1;
        const size_t at = p + bit;
        if ((quotes >> bit) & 1) {
          token_start = at;
          const uint64_t after = ~((uint64_t{2} << bit) - 1);  // the bits above this one
          const uint64_t closing = quotes & after;
          if (closing != 0) {
            const unsigned end = static_cast<unsigned>(__builtin_ctzll(closing));
            has_escape =
                static_cast<uint32_t>((b.backslashes & after & ((uint64_t{1} << end) - 1)) != 0);
            put(JsonTapeKind::String, static_cast<uint8_t>(has_escape), static_cast<uint32_t>(at),
                static_cast<uint32_t>(end - bit + 1));
            token_state = JsonScanner::kBetween;
          } else {
            has_escape = static_cast<uint32_t>((b.backslashes & after) != 0);
            token_state = JsonScanner::kInString;
          }
          continue;
        }
        // Colons and commas, the commonest of the others, told from the bits.
        if ((b.colons >> bit) & 1) {
          if (count >= 1) hooks.member_name(s, count - 1);
          value_start(at + 1, false);
          continue;
        }
        if ((b.commas >> bit) & 1) {
          end_number(at);
          token_start = 0;
          token_state = JsonScanner::kBetween;
          value_start(at + 1, false);
          continue;
        }
        const uint8_t c = t[at];
        switch (c) {
          case '[': open(at, false); break;
          case '{': open(at, true); break;
          case ']':
          case '}':
            end_number(at);
            close(at, c == '}');
            break;
          default:  // backslash outside a string
            fail();
            break;
        }
      }
    };

    size_t p = from;
    for (; p + 64 <= to; p += 64) block(p, classify64(t + p));
    if (p < to) {
      const unsigned rest = static_cast<unsigned>(to - p);
      BlockBits b;
      if (to - from >= 64) {
        b = classify64(t + to - 64);
        b.quotes >>= 64 - rest;
        b.backslashes >>= 64 - rest;
        b.others >>= 64 - rest;
        b.colons >>= 64 - rest;
        b.commas >>= 64 - rest;
      } else {
        alignas(32) uint8_t last[64];
        std::memset(last, ' ', sizeof last);
        std::memcpy(last, t + p, rest);
        b = classify64(last);
      }
      block(p, b);
    }

    tape.resize(count + 1);
    nodes = tape.data();
    nodes[count] = JsonTapeNode{};  // the spare
    st_.token_start = token_start;
    st_.token_state = static_cast<uint8_t>(token_state);
    st_.has_escape = static_cast<uint8_t>(has_escape);
    st_.pending_backslash = static_cast<uint8_t>(carry_escaped);
    st_.failed |= s.failed_;
    const uint32_t role1 = role1_of(role0);
    st_.roles[0] = static_cast<uint8_t>(role0);
    st_.roles[1] = static_cast<uint8_t>(role1);
    st_.first_child = first_child;
    st_.child_count = child_count;
    links_[role1] = {last_odd != kNone ? 1u : 0u, last_odd != kNone ? last_odd : 0u};
    links_[role0] = {last_even != kNone ? 1u : 0u, last_even != kNone ? last_even : 0u};
  }
  void finish() {
    if (st_.token_state == JsonScanner::kInString) {
      st_.failed = 1;
    } else if (st_.token_state == JsonScanner::kInNumber) {
      write_number(s_.end_);
    }
    if (s_.tape_.nodes.size() > kJsonTapeMaxEntries) st_.failed = 1;
    s_.tape_.top_level_count = static_cast<uint16_t>(st_.child_count);
    save();
  }

 private:
  JsonScanner& s_;
  const uint8_t* t_;
  Hooks& h_;
  State st_;
  // The chain links: the scanner's, or a local copy of them while a loop runs.
  JsonScanner::LinkSlot* links_;
};

}  // namespace scan_detail

// ---- direct walking of strictly compact text ---------------------------------------------------
//
// Readers that want a few members, or values built straight from the text, walk compact JSON
// directly instead of writing the tape. The walk accepts only the strict compact form (no
// whitespace, exact literals, number tokens of digits, signs, points and exponents, within the
// scanner's nesting and entry limits); on that form the scanner gives the obvious tape, so a
// direct walk gives the same result. Anything else makes the walk give up, and the caller falls
// back to the structural scan, which decides what such text reads as.

namespace compact {

// The nesting limit of the scan (containers open inside the top-level one) and its entry limit.
inline constexpr uint32_t kMaxOpen = static_cast<uint32_t>(kJsonScanMaxOpenFrames);
inline constexpr uint32_t kMaxEntries = static_cast<uint32_t>(kJsonTapeMaxEntries);

// `p` at an opening quotation mark: on success `p` is at the closing one and `escaped` tells
// whether the body holds a backslash. False when the text ends first.
inline bool string_end(const char* t, size_t n, size_t& p, bool& escaped) {
  size_t q = p + 1;
  escaped = false;
  for (;;) {
    while (q + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + q));
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
      if (m != 0) {
        q += static_cast<unsigned>(__builtin_ctz(m));
        goto found;
      }
      q += 16;
    }
    while (q < n && t[q] != '"' && t[q] != '\\') ++q;
    if (q >= n) return false;
  found:
    if (t[q] == '"') {
      p = q;
      return true;
    }
    escaped = true;
    q += 2;  // the backslash and the byte it escapes
    if (q >= n) return false;
  }
}

// String ends found by scanning (any text).
struct ScannedStrings {
  bool end(const char* t, size_t n, size_t& p, bool& escaped) const {
    return string_end(t, n, p, escaped);
  }
};

// The quotation marks and backslashes of a text as bits, 64 bytes to a word (bit k of word i is
// byte 64 * i + k); bits past the end are clear. Finding a string's end is then a bit search on
// words built ahead, not a load and compare that waits for the previous string's end.
inline uint64_t quote_bits_bytes(const char* t, size_t n) {
  uint64_t m = 0;
  for (size_t k = 0; k < n; ++k) {
    m |= static_cast<uint64_t>(t[k] == '"' || t[k] == '\\') << k;
  }
  return m;
}

inline void quote_bits_scalar(const char* t, size_t n, uint64_t* words) {
  for (size_t i = 0; i * 64 < n; ++i)
    words[i] = quote_bits_bytes(t + i * 64, std::min<size_t>(64, n - i * 64));
}

__attribute__((target("avx2"))) inline uint64_t quote_bits_block_avx2(const char* b) {
  const __m256i q = _mm256_set1_epi8('"');
  const __m256i s = _mm256_set1_epi8('\\');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  const uint32_t ml = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(lo, q), _mm256_cmpeq_epi8(lo, s))));
  const uint32_t mh = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(hi, q), _mm256_cmpeq_epi8(hi, s))));
  return static_cast<uint64_t>(ml) | (static_cast<uint64_t>(mh) << 32);
}

__attribute__((target("avx2"))) inline void quote_bits_avx2(const char* t, size_t n,
                                                            uint64_t* words) {
  size_t i = 0;
  for (; i * 64 + 64 <= n; ++i) words[i] = quote_bits_block_avx2(t + i * 64);
  const size_t rest = n - i * 64;
  if (rest == 0) return;
  if (n >= 64) {
    // The last partial block from the 64 bytes ending the text, shifted down: nothing is read
    // past the text.
    words[i] = quote_bits_block_avx2(t + n - 64) >> (64 - rest);
  } else {
    alignas(32) char last[64] = {};
    std::memcpy(last, t, n);
    words[0] = quote_bits_block_avx2(last);
  }
}

// String ends found on the bits of a text (at most kWords * 64 bytes); the same answers as
// ScannedStrings.
struct IndexedStrings {
  static constexpr size_t kWords = 32;
  uint64_t words[kWords];

  IndexedStrings() = default;
  IndexedStrings(const char* t, size_t n, bool avx2) { build(t, n, avx2); }

  // `avx2`: build the bits with the 32-byte vector path (the byte-wise twin gives the same bits).
  void build(const char* t, size_t n, bool avx2) {
    if (avx2) {
      quote_bits_avx2(t, n, words);
    } else {
      quote_bits_scalar(t, n, words);
    }
  }

  // The first quotation mark or backslash at or after `from`, or false when there is none before n.
  [[gnu::always_inline]] bool next(size_t from, size_t n, size_t& q) const {
    if (from >= n) return false;
    size_t i = from >> 6;
    uint64_t m = words[i] & (~uint64_t{0} << (from & 63));
    const size_t last = (n - 1) >> 6;
    while (m == 0) {
      if (++i > last) return false;
      m = words[i];
    }
    q = (i << 6) + static_cast<size_t>(__builtin_ctzll(m));
    return true;
  }

  [[gnu::always_inline]] bool end(const char* t, size_t n, size_t& p, bool& escaped) const {
    size_t q = p + 1;
    escaped = false;
    for (;;) {
      if (!next(q, n, q)) return false;
      if (t[q] == '"') {
        p = q;
        return true;
      }
      escaped = true;
      q += 2;  // the backslash and the byte it escapes
      if (q >= n) return false;
    }
  }
};

// The quotation marks and backslashes of an indexed text taken in order, one bit at a time: the
// next one is found from the bits alone, so the search for a string's end does not wait for the
// walk to reach the string.
class QuoteCursor {
 public:
  QuoteCursor(const IndexedStrings& bits, size_t n) : words_(bits.words), count_((n + 63) / 64) {}

  // The position of the next one (taken), or SIZE_MAX when there is none.
  size_t take() {
    while (bits_ == 0) {
      if (++index_ >= count_) {
        index_ = count_;
        return SIZE_MAX;
      }
      bits_ = words_[index_];
    }
    const size_t at = (index_ << 6) + static_cast<size_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    return at;
  }

  // Drops the ones before `from`.
  void seek(size_t from) {
    index_ = from >> 6;
    bits_ = index_ < count_ ? words_[index_] & (~uint64_t{0} << (from & 63)) : 0;
  }

 private:
  const uint64_t* words_;
  size_t count_;
  size_t index_ = 0;
  uint64_t bits_ = 0;
};

// The bits of blocks `from` to `to` (exclusive) of a text of `n` bytes, as quote_bits_scalar
// gives them; the last block may be partial.
inline void quote_bits_blocks_scalar(const char* t, size_t n, size_t from, size_t to,
                                     uint64_t* words) {
  for (size_t i = from; i < to; ++i)
    words[i] = quote_bits_bytes(t + i * 64, std::min<size_t>(64, n - i * 64));
}

__attribute__((target("avx2"))) inline void quote_bits_blocks_avx2(const char* t, size_t n,
                                                                   size_t from, size_t to,
                                                                   uint64_t* words) {
  for (size_t i = from; i < to; ++i) {
    const size_t rest = n - i * 64;
    if (rest >= 64) {
      words[i] = quote_bits_block_avx2(t + i * 64);
    } else if (n >= 64) {
      // From the 64 bytes ending the text, shifted down: nothing is read past the text.
      words[i] = quote_bits_block_avx2(t + n - 64) >> (64 - rest);
    } else {
      alignas(32) char last[64] = {};
      std::memcpy(last, t, n);
      words[i] = quote_bits_block_avx2(last);
    }
  }
}

// As quote_bits_blocks_scalar for all blocks of the text; also tells whether every byte is below
// 0x80 (the text is ASCII).
inline bool quote_bits_all_scalar(const char* t, size_t n, uint64_t* words) {
  uint8_t high = 0;
  for (size_t i = 0; i * 64 < n; ++i) {
    const size_t len = std::min<size_t>(64, n - i * 64);
    const char* b = t + i * 64;
    uint64_t m = 0;
    for (size_t k = 0; k < len; ++k) {
      m |= static_cast<uint64_t>(b[k] == '"' || b[k] == '\\') << k;
      high |= static_cast<uint8_t>(b[k]);
    }
    words[i] = m;
  }
  return (high & 0x80) == 0;
}

// The bits of the 64 bytes at b, ORing the bytes into `high`.
__attribute__((target("avx2"))) inline uint64_t quote_bits_block_high_avx2(const char* b,
                                                                           __m256i& high) {
  const __m256i q = _mm256_set1_epi8('"');
  const __m256i s = _mm256_set1_epi8('\\');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  high = _mm256_or_si256(high, _mm256_or_si256(lo, hi));
  const uint32_t ml = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(lo, q), _mm256_cmpeq_epi8(lo, s))));
  const uint32_t mh = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(hi, q), _mm256_cmpeq_epi8(hi, s))));
  return static_cast<uint64_t>(ml) | (static_cast<uint64_t>(mh) << 32);
}

// The same bits and answer with AVX2: one pass over the text serves both.
__attribute__((target("avx2"))) inline bool quote_bits_all_avx2(const char* t, size_t n,
                                                                uint64_t* words) {
  __m256i high = _mm256_setzero_si256();
  size_t i = 0;
  for (; i * 64 + 64 <= n; ++i) words[i] = quote_bits_block_high_avx2(t + i * 64, high);
  const size_t rest = n - i * 64;
  if (rest != 0) {
    if (n >= 64) {
      // The last partial block from the 64 bytes ending the text, shifted down: nothing is read
      // past the text (the bytes read twice were looked at already).
      words[i] = quote_bits_block_high_avx2(t + n - 64, high) >> (64 - rest);
    } else {
      alignas(32) char last[64] = {};
      std::memcpy(last, t, n);
      words[0] = quote_bits_block_high_avx2(last, high);
    }
  }
  return _mm256_movemask_epi8(high) == 0;
}

// The quotation marks and backslashes of a text of any length as bits (the bits of
// IndexedStrings), built a few 64-byte blocks at a time as a reader reaches them: a string's end
// is a bit search, and no block is looked at before the reader gets there. `words` is storage
// the caller keeps (grown as needed, reused from text to text).
class BlockQuoteBits {
 public:
  static constexpr size_t kBlocksPerBuild = 4;

  BlockQuoteBits(const char* t, size_t n, bool avx2, std::vector<uint64_t>& words)
      : t_(t), n_(n), blocks_((n + 63) / 64), avx2_(avx2) {
    if (words.size() < blocks_) words.resize(blocks_);
    words_ = words.data();
  }

  // Builds the bits of the whole text at once; true when the text is ASCII (found in the same
  // pass).
  bool build_all_ascii() {
    built_ = blocks_;
    return avx2_ ? quote_bits_all_avx2(t_, n_, words_) : quote_bits_all_scalar(t_, n_, words_);
  }

  // The first quotation mark or backslash at or after `from`, or false when there is none
  // before the end.
  [[gnu::always_inline]] bool next(size_t from, size_t& q) {
    if (from >= n_) return false;
    size_t i = from >> 6;
    uint64_t m = word(i) & (~uint64_t{0} << (from & 63));
    while (m == 0) {
      if (++i >= blocks_) return false;
      m = word(i);
    }
    q = (i << 6) + static_cast<size_t>(__builtin_ctzll(m));
    return true;
  }

  // As string_end: `p` at an opening quotation mark; on success at the closing one, `escaped`
  // telling whether the body holds a backslash.
  [[gnu::always_inline]] bool end(size_t& p, bool& escaped) {
    size_t q = p + 1;
    escaped = false;
    for (;;) {
      if (!next(q, q)) return false;
      if (t_[q] == '"') {
        p = q;
        return true;
      }
      escaped = true;
      q += 2;  // the backslash and the byte it escapes
      if (q >= n_) return false;
    }
  }

 private:
  [[gnu::always_inline]] uint64_t word(size_t i) {
    if (i >= built_) build(i);
    return words_[i];
  }

  // Builds the blocks up to and including `i`, and a few beyond.
  [[gnu::noinline]] void build(size_t i) {
    const size_t to = std::min(blocks_, std::max(i + 1, built_ + kBlocksPerBuild));
    if (avx2_) {
      quote_bits_blocks_avx2(t_, n_, built_, to, words_);
    } else {
      quote_bits_blocks_scalar(t_, n_, built_, to, words_);
    }
    built_ = to;
  }

  const char* t_;
  size_t n_;
  size_t blocks_;
  bool avx2_;
  size_t built_ = 0;
  uint64_t* words_ = nullptr;
};

// True when no byte has its high bit set (16 bytes at a time; the last block overlaps).
inline bool ascii(const char* p, size_t n) {
  if (n < 16) {
    unsigned acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
    return (acc & 0x80) == 0;
  }
  // Front to back, the overlapping last block last: the text is fetched in order.
  __m128i acc = _mm_setzero_si128();
  for (size_t i = 0; i + 16 <= n; i += 16) {
    acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  return _mm_movemask_epi8(acc) == 0;
}

// The bytes a number token may hold.
inline bool number_byte(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The bytes of the 16 at `b` that a number token may not hold, as bits (the number_byte rule).
inline unsigned non_number_bytes16(const char* b) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i digit = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8('0')), v),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('9')), v));
  const __m128i sign =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')), _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
  // 'e' and 'E' are the only bytes that read as 'e' with bit 5 set.
  const __m128i point_or_e =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('e')));
  const unsigned ok =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, _mm_or_si128(sign, point_or_e))));
  return ~ok & 0xFFFFu;
}

// `p` at the first byte of a number token: on success `p` is just past it (at least one byte).
// A token ending within 16 bytes is found with one vector test instead of a byte loop whose
// exit depends on the token's length.
inline bool number_end(const char* t, size_t n, size_t& p) {
  size_t q = p;
  if (n - p >= 16) {
    const unsigned other = non_number_bytes16(t + p);
    if (other != 0) {
      const size_t k = static_cast<size_t>(__builtin_ctz(other));
      if (k == 0) return false;
      p += k;
      return true;
    }
    q = p + 16;
  }
  while (q < n && number_byte(static_cast<uint8_t>(t[q]))) ++q;
  if (q == p) return false;
  p = q;
  return true;
}

// `p` at the first byte of a literal: on success `p` is just past it.
inline bool literal_end(const char* t, size_t n, size_t& p) {
  const char* word;
  size_t len;
  switch (t[p]) {
    case 't': word = "true", len = 4; break;
    case 'f': word = "false", len = 5; break;
    case 'n': word = "null", len = 4; break;
    default: return false;
  }
  if (n - p < len || std::memcmp(t + p, word, len) != 0) return false;
  p += len;
  return true;
}

// Skips the value at `p` (just past it on success), counting the tape entries it would take and
// the containers it opens (`open` is the number open around it).
template <class Strings>
inline bool skip_value(const char* t, size_t n, size_t& p, uint32_t& entries, uint32_t open,
                       const Strings& strings) {
  // Containers are skipped with an explicit stack of closing bytes.
  char closers[kJsonScanMaxOpenFrames];
  uint32_t depth = 0;
  for (;;) {
    // A value at p.
    if (p >= n) return false;
    ++entries;
    const char c = t[p];
    if (c == '"') {
      bool escaped;
      if (!strings.end(t, n, p, escaped)) return false;
      ++p;
    } else if (c == '{' || c == '[') {
      if (open + depth >= kMaxOpen) return false;
      closers[depth++] = c == '{' ? '}' : ']';
      ++p;
      if (p < n && t[p] == closers[depth - 1]) {
        ++p;
        --depth;
      } else if (c == '{') {
        // The first member's name.
        if (p >= n || t[p] != '"') return false;
        bool escaped;
        if (!strings.end(t, n, p, escaped)) return false;
        ++entries;
        if (++p >= n || t[p] != ':') return false;
        ++p;
        continue;
      } else {
        continue;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!literal_end(t, n, p)) return false;
    } else {
      if (!number_end(t, n, p)) return false;
    }
    // After a value: close containers, or go on to the next element or member.
    for (;;) {
      if (depth == 0) return entries < kMaxEntries;
      if (p >= n) return false;
      if (t[p] == closers[depth - 1]) {
        ++p;
        --depth;
        continue;
      }
      if (t[p] != ',') return false;
      ++p;
      if (closers[depth - 1] == '}') {
        if (p >= n || t[p] != '"') return false;
        bool escaped;
        if (!strings.end(t, n, p, escaped)) return false;
        ++entries;
        if (++p >= n || t[p] != ':') return false;
        ++p;
      }
      break;
    }
  }
}

}  // namespace compact

// BlocksWithoutClmul is the block path with its in-string bits found without the carry-less
// multiply, as on a processor that lacks it.
enum class JsonScanPath : uint8_t { Auto, Bytes, Blocks, BlocksWithoutClmul };

// Runs the state machine from the scanner's position to its end and finishes the tape. `path`
// forces one path (for tests); the block paths fall back to Bytes when the processor lacks AVX2.
template <class Hooks>
ScannedJsonText scan_json_structure_with(const char* text, size_t length, JsonScanner& s,
                                         Hooks& hooks, JsonScanPath path = JsonScanPath::Auto) {
  scan_detail::Engine<Hooks> e(s, reinterpret_cast<const uint8_t*>(text), hooks);
  const size_t from = s.position_;
  const size_t to = s.end_;
  bool blocks = false;
  if (to > from) {
    switch (path) {
      case JsonScanPath::Auto:
        blocks = to - from >= kJsonBlockPathMinBytes && json_avx2_enabled();
        break;
      case JsonScanPath::Bytes: blocks = false; break;
      case JsonScanPath::Blocks:
      case JsonScanPath::BlocksWithoutClmul: blocks = json_avx2_enabled(); break;
    }
    if (blocks) {
      e.run_blocks(from, to, path != JsonScanPath::BlocksWithoutClmul && json_clmul_enabled());
    } else {
      e.run_bytes(from, to);
    }
  }
  s.position_ = to;
  e.finish();
  if (s.failed_) return {text, length, &shared_empty_json_tape()};
  return {text, length, &s.tape_};
}

// Resets `s` for an object or array text and applies the array start when needed; false when the
// text's outer bytes do not fit (the caller returns the shared empty tape).
bool json_scan_begin(std::string_view text, JsonScanner& s, bool object);

template <class Hooks>
ScannedJsonText scan_json_object_with(std::string_view text, JsonScanner& s, Hooks& hooks,
                                      JsonScanPath path = JsonScanPath::Auto) {
  if (!json_scan_begin(text, s, true)) return {text.data(), text.size(), &shared_empty_json_tape()};
  return scan_json_structure_with(text.data(), text.size(), s, hooks, path);
}

template <class Hooks>
ScannedJsonText scan_json_array_with(std::string_view text, JsonScanner& s, Hooks& hooks,
                                     JsonScanPath path = JsonScanPath::Auto) {
  if (!json_scan_begin(text, s, false))
    return {text.data(), text.size(), &shared_empty_json_tape()};
  if (s.end_ > s.position_) {
    JsonScanNoHooks none;
    scan_detail::Engine<JsonScanNoHooks> e(s, reinterpret_cast<const uint8_t*>(text.data()), none);
    e.value_start(s.position_, true);
    e.save();
  }
  return scan_json_structure_with(text.data(), text.size(), s, hooks, path);
}

}  // namespace oskel::json
