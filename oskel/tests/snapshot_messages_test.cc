// The control messages of the "snapshots" channel: vectors written by hand from their layout,
// round trips, and texts cut or damaged anywhere read as error values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"

namespace oskel::cluster::snapshots {
namespace {

using bytes::FileId;
using bytes::ManifestOperation;

// Checks the JSON control messages at both ends: the append_json writers against strings written
// out by hand, and the parse functions against such strings, the writers' own output and broken
// input. manifest() supplies the shared sample, a full sync holding one CreateStableSpan
// operation, which the tests wrap in responses and commands. Readers report trouble through the
// returned value, so its success is tested before its content or its error text.
ReplicationManifest manifest() {
  ReplicationManifest m;
  m.is_full_sync = true;
  m.replication_group = bytes::ReplicationGroupId{5};
  m.leader = FileId::from_u128(1);
  m.to_snapshot = {12, 3480};
  bytes::StableSpanSnapshot s;
  s.file_id = FileId::from_u128(9);
  s.physical_range = {1, 2};
  s.logical_range = {1, 2};
  m.ops.push_back(ManifestOperation::CreateStableSpan{s});
  return m;
}

TEST(SnapshotMessages, BeginExchangeRequest) {
  std::string out;
  append_json(out, BeginExchangeRequest{std::nullopt, FileId::from_u128(7), 1});
  EXPECT_EQ(out, R"({"from_snapshot":null,"for_instance":{"value":7},"compression":1})");
  // Three spellings of one request: named fields, fields by position in an array, and named fields
  // with spaces around the tokens. None of them gives a compression, which then reads as 0.
  for (const char* text : {R"({"for_instance":{"value":7}})", R"([null,{"value":7}])",
                           R"( { "from_snapshot" : null , "for_instance":{"value":7}} )"}) {
    auto r = parse_begin_exchange_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, (BeginExchangeRequest{std::nullopt, FileId::from_u128(7), 0})) << text;
  }
  auto with = parse_begin_exchange_request(
      R"({"from_snapshot":{"model":12,"write_ops":3480},"for_instance":{"value":1},"compression":1})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->from_snapshot, (SnapshotNumber{12, 3480}));
  struct Case {
    const char* text;
    const char* message;
  };
  // 256 is one above the largest u8, 255, and -7 cannot be an unsigned id; both are refused rather
  // than wrapped. In the fourth row the object is complete, and the extra {} behind it is what
  // fails.
  for (const Case& c : std::vector<Case>{
           {R"({"from_snapshot":nul,"for_instance":{"value":7}})", ""},
           {R"({"from_snapshot":null})", "missing field `for_instance`"},
           {R"({"for_instance":{"value":7},"compression":256})", "expected u8"},
           {R"({"for_instance":{"value":7}} {})", "trailing characters"},
           {R"({"for_instance":{"value":-7}})", "number out of range"},
       }) {
    auto r = parse_begin_exchange_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(SnapshotMessages, BeginExchangeResponse) {
  auto up = parse_begin_exchange_response(R"({"UpToDate":{"up_to_date":{"leader":{"value":1}}}})");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(std::get<BeginExchangeResponse::UpToDate>(up->value).leader, FileId::from_u128(1));
  // This variant carries a body, so its name alone is refused; Completed, which has none, is
  // accepted as a bare string in the next test.
  auto bare = parse_begin_exchange_response(R"("UpToDate")");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message().find("unit variant"), std::string::npos);
  auto other = parse_begin_exchange_response(R"({"NeedsUpdate.2027":{}})");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find(
                "expected one of `UpToDate`, `NeedsUpdate`, `NeedsUpdate.2026.1`"),
            std::string::npos)
      << other.error().message();

  // Each name is read with the manifest reader of its form.
  for (const bool legacy : {false, true}) {
    std::string text;
    BeginExchangeResponse response;
    if (legacy) {
      response.value = BeginExchangeResponse::LegacyNeedsUpdate{manifest()};
    } else {
      response.value = BeginExchangeResponse::NeedsUpdate{manifest()};
    }
    ASSERT_TRUE(append_json(text, response));
    // rfind with position 0 tries only the start of the text, so 0 means that the text begins with
    // this prefix. The 2024.1 form has a version field right after is_full_sync, where the current
    // form goes on to from_snapshot.
    EXPECT_EQ(
        text.rfind(
            legacy
                ? R"({"NeedsUpdate":{"to_apply":{"manifest":{"is_full_sync":true,"version":"2024.1",)"
                : R"({"NeedsUpdate.2026.1":{"to_apply":{"manifest":{"is_full_sync":true,"from_snapshot")",
            0),
        0u)
        << text;
    auto back = parse_begin_exchange_response(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->value.index(), legacy ? 1u : 2u);
    // A 2024.1 body under the current name fails where the forms differ.
    if (legacy) {
      std::string wrong = text;
      // The name begins at offset 2, after a brace and a quote, and NeedsUpdate is 11 characters
      // long, so the name changes and the body stays as it was.
      wrong.replace(2, 11, "NeedsUpdate.2026.1");
      EXPECT_FALSE(parse_begin_exchange_response(wrong));
    }
  }
}

TEST(SnapshotMessages, CommandsAndReplies) {
  for (const char* text : {R"("Completed")", R"({"Completed":null})"}) {
    auto c = parse_snapshot_command(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(std::holds_alternative<SnapshotCommand::Completed>(c->value));
    auto r = parse_snapshot_reply(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(std::holds_alternative<SnapshotReply::Completed>(r->value));
  }
  // manifest() returns a temporary that dies at the end of this declaration, so op has to hold its
  // own span by then. pop_front finds an element because manifest() pushes exactly one.
  const ReplicationOperation op{
      bytes::Kind::StableSpan{
          std::get<ManifestOperation::CreateStableSpan>(manifest().ops.pop_front()->value).span},
      bytes::Action::Delete{}};
  std::string op_text;
  bytes::append_json(op_text, op);
  auto apply = parse_snapshot_command("{\"Apply.2026.1\":{\"operation\":" + op_text + "}}");
  ASSERT_TRUE(apply) << apply.error().message();
  EXPECT_EQ(std::get<SnapshotCommand::Apply>(apply->value), (SnapshotCommand::Apply{op, 0}));
  std::string written;
  ASSERT_TRUE(append_json(written, SnapshotCommand{SnapshotCommand::Apply{op, 1}}));
  EXPECT_EQ(written, "{\"Apply.2026.1\":{\"operation\":" + op_text + ",\"compression\":1}}");
  EXPECT_EQ(parse_snapshot_command(written).value(),
            (SnapshotCommand{SnapshotCommand::Apply{op, 1}}));
  std::string legacy;
  ASSERT_TRUE(append_json(legacy, SnapshotCommand{SnapshotCommand::LegacyApply{{op, 0}}}));
  // The span id is a bare 9 here, where the file ids in the requests above are objects such as
  // {"value":7}.
  EXPECT_EQ(
      legacy.rfind(R"({"Apply":{"operation":{"kind":{"StableSpan":{"id":9,"physical_range")", 0),
      0u)
      << legacy;
  EXPECT_TRUE(parse_snapshot_command(legacy));

  auto needs = parse_snapshot_reply(
      R"({"NeedsPayload":{"start":{"Included":4096},"end":{"Excluded":10000}}})");
  ASSERT_TRUE(needs) << needs.error().message();
  // The bounds keep their kind: 4096 included to 10000 excluded is bytes 4096 to 9999, or 5904
  // bytes. Losing the kind would shift the range by a byte.
  EXPECT_EQ(*needs, (SnapshotReply{SnapshotReply::NeedsPayload{PayloadBound::included(4096),
                                                               PayloadBound::excluded(10000)}}));
  std::string text;
  append_json(text, *needs);
  EXPECT_EQ(text, R"({"NeedsPayload":{"start":{"Included":4096},"end":{"Excluded":10000}}})");
  auto all = parse_snapshot_reply(R"({"NeedsPayload":{"start":"Unbounded","end":"Unbounded"}})");
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<SnapshotReply::NeedsPayload>(all->value).end, PayloadBound::unbounded());
  // A missing end is an error and is not read as Unbounded, so an open range has to be spelled
  // out.
  auto no_end = parse_snapshot_reply(R"({"NeedsPayload":{"start":{"Included":0}}})");
  ASSERT_FALSE(no_end);
  EXPECT_NE(no_end.error().message().find("missing field `end`"), std::string::npos);
  std::string cont;
  append_json(cont, SnapshotReply{SnapshotReply::Continue{}});
  EXPECT_EQ(cont, R"("Continue")");
  EXPECT_TRUE(parse_snapshot_reply(R"({"Continue":null})"));

  // No column span travels in a 2024.1 form.
  bytes::ColumnSpanSnapshot cs;
  std::string refused;
  EXPECT_FALSE(append_json(
      refused,
      SnapshotCommand{SnapshotCommand::LegacyApply{
          {ReplicationOperation{bytes::Kind::ColumnSpan{cs}, bytes::Action::Delete{}}, 0}}}));
  // The string must still be empty after the refusal, so the failed write leaves no partial
  // command behind.
  EXPECT_TRUE(refused.empty());
}

TEST(SnapshotMessages, CutAndDamagedMessagesAreErrorValues) {
  std::vector<std::string> texts;
  std::string t;
  append_json(t, BeginExchangeRequest{SnapshotNumber{1, 2}, FileId::from_u128(7), 1});
  texts.push_back(t);
  t.clear();
  BeginExchangeResponse response;
  response.value = BeginExchangeResponse::NeedsUpdate{manifest()};
  ASSERT_TRUE(append_json(t, response));
  texts.push_back(t);
  t.clear();
  ASSERT_TRUE(append_json(t, BeginOperationsCommand{manifest()}, false));
  texts.push_back(t);
  t.clear();
  append_json(t, SnapshotReply{SnapshotReply::NeedsPayload{PayloadBound::included(1),
                                                           PayloadBound::excluded(9)}});
  texts.push_back(t);
  for (const std::string& text : texts) {
    // The cut stops one short of the full size, so the whole message is never tried. Each text is
    // an object and each part lacks at least its closing brace, so none of the five readers may
    // accept it, whichever message it came from.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      const std::string part = text.substr(0, cut);
      EXPECT_FALSE(parse_begin_exchange_request(part));
      EXPECT_FALSE(parse_begin_exchange_response(part));
      EXPECT_FALSE(parse_begin_operations_command(part, false));
      EXPECT_FALSE(parse_snapshot_command(part));
      EXPECT_FALSE(parse_snapshot_reply(part));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (char c : {'\0', '"', '{', '9', '-'}) {
        std::string damaged = text;
        // No outcome is asserted, since some replacements leave well-formed JSON: the 1 in
        // "Included":1 may become 9. What counts is that the readers return.
        damaged[i] = c;
        (void)parse_begin_exchange_request(damaged);
        (void)parse_begin_exchange_response(damaged);
        (void)parse_begin_operations_command(damaged, true);
        (void)parse_snapshot_command(damaged);
        (void)parse_snapshot_reply(damaged);
      }
    }
  }
  // A deep value is refused by the depth limit.
  const std::string deep = "{\"other\":" + std::string(200, '[') + std::string(200, ']') + "}";
  auto d = parse_begin_exchange_request(deep);
  ASSERT_FALSE(d);
  // The text also lacks for_instance, so a bare failure would prove little; the message shows that
  // the nesting stopped the reader, even under a name that is no field of the request.
  EXPECT_NE(d.error().message().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace oskel::cluster::snapshots
