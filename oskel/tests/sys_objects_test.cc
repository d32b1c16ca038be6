// sys_objects: one row per registered object of the namespace, with its display text when that
// says more than the name and the labels of what it offers.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/tables/sys_objects.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"

namespace oskel::tables {

using value::Value;
using value::write_json_string;
namespace {

using runtime::CapabilityRequest;
using runtime::Namespace;
using runtime::NamespaceHandle;

// A value capability and, below it, a flag capability, so that listing is tried on both kinds.
// Their kLabel texts are what the expected rows show as capability names.
struct Number {
  static constexpr std::string_view kLabel = "number";
  static constexpr std::string_view kTypeName = "test::Number";
  using Input = runtime::NoInput;
  using Value = int;
};
struct Marker {
  static constexpr std::string_view kLabel = "marked";
  static constexpr std::string_view kTypeName = "test::Marker";
  using Input = runtime::NoInput;
  using Value = runtime::Flag;
};

// Name and display text are given separately, so a test can make them equal ("same", "same") or
// different ("sp_x", "sp_x(a, b)") and see when a row gains a description.
class Plain final : public runtime::Object {
 public:
  Plain(std::string name, std::string display)
      : name_(std::move(name)), display_(std::move(display)) {}
  runtime::TypeIdentity type_id() const override { return runtime::type_identity("test::Plain"); }
  std::string_view name() const override { return name_; }
  bool display(std::string& out) const override {
    out += display_;
    return true;
  }
  // Both offers show up in the expected rows of this object as "marked" and "number"; offering a
  // further capability here would change those texts.
  void provide(CapabilityRequest& r) const override {
    runtime::provide_flag<Marker>(r);
    r.provide<Number>([] { return 1; });
  }

 private:
  std::string name_;
  std::string display_;
};

// Sorting the written texts makes the comparison independent of row order. The order is bytewise:
// "capabilities":[] comes first because ']' sorts before '{', and a row with "description"
// precedes one that goes straight on to "name".
std::vector<std::string> sorted_json(std::vector<Value> rows) {
  std::vector<std::string> out;
  for (const Value& row : rows) out.push_back(write_json_string(row));
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through the namespace by id, as a reader of the table would. A failed lookup passes its
// error on; a select of another kind becomes an error instead of a null dereference.
Result<std::vector<SystemRow>> select(Namespace& ns, runtime::ObjectId id) {
  auto value = ns.take_by_id<runtime::SelectCapability>(id);
  if (!value) return fail(std::move(value).error());
  auto* rows = dynamic_cast<SystemRowsSelect*>(value->get());
  if (rows == nullptr) return fail(Error::generic("not a row select"));
  return rows->convert();
}

TEST(SysObjects, ListsEveryObjectReservationsAndItself) {
  NamespaceHandle ns = Namespace::create();
  ASSERT_TRUE(ns->register_object(std::make_shared<Plain>("same", "same")));
  ASSERT_TRUE(ns->register_object(std::make_shared<Plain>("sp_x", "sp_x(a, b)")));
  // Kept in a local so that the reservation object lives through the select below. The name has no
  // object behind it yet, which is why its row has an empty capability list.
  runtime::Registration pending = ns->reserve("pending").value();
  // The table takes a weak handle to the namespace that will hold it, so the two do not own each
  // other in a circle. Registered last, it still lists itself.
  const runtime::ObjectId id = ns->register_object(std::make_shared<SysObjects>(ns.weak())).value();

  std::vector<SystemRow> rows = select(*ns, id).value();
  std::vector<Value> values;
  // Ids are checked in the order returned, before sorting: they must run 0, 1, 2 and so on.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, u128(i));
    values.push_back(std::move(rows[i].row));
  }
  EXPECT_EQ(
      sorted_json(std::move(values)),
      (std::vector<std::string>{
          R"({"capabilities":[],"name":"pending"})",
          R"({"capabilities":[{"name":"list members"},{"name":"select"}],"name":"sys_objects"})",
          R"j({"capabilities":[{"name":"marked"},{"name":"number"}],"description":"sp_x(a, b)","name":"sp_x"})j",
          R"({"capabilities":[{"name":"marked"},{"name":"number"}],"name":"same"})",
      }));
}

TEST(SysObjects, MembersAndOneConversion) {
  NamespaceHandle ns = Namespace::create();
  const runtime::ObjectId id = ns->register_object(std::make_shared<SysObjects>(ns.weak())).value();
  EXPECT_EQ(ns->take_by_id<runtime::ThisMembersMetadata>(id).value(),
            (std::vector<std::string>{"name", "description", "capabilities"}));
  auto value = ns->take_by_id<runtime::SelectCapability>(id).value();
  // The reference form of the cast throws on a mismatch, so no null check is needed. `value` owns
  // the object and has to outlive `rows`.
  auto& rows = dynamic_cast<SystemRowsSelect&>(*value);
  // The table is the sole object registered here, so the single row is its own.
  EXPECT_EQ(rows.convert().size(), 1u);
  try {
    (void)rows.convert();
    // Reached if the second convert returns normally, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to convert multiple times");
  }
}

TEST(SysObjects, NamespaceErrorsBecomeTheSelectError) {
  // No strong owner left.
  SysObjects orphan{runtime::WeakNamespace()};
  EXPECT_EQ(runtime::take_capability<runtime::SelectCapability>(orphan).error().message(),
            "the namespace has been closed");
  // Closed while a handle is still held.
  NamespaceHandle ns = Namespace::create();
  // The table is asked directly, without being registered. `ns` stays held, so the weak handle
  // still finds the namespace and the closed state gives a different message from the one for a
  // vanished owner.
  SysObjects table(ns.weak());
  ns->close();
  EXPECT_EQ(runtime::take_capability<runtime::SelectCapability>(table).error().message(),
            "attempt to use a closed namespace");
}

// The comparison is exact: "selecT" differs from "select" by the case of one letter and still
// earns a description.
TEST(SysObjects, CapabilityEntryDescriptionOnlyWhenItDiffers) {
  struct Case {
    runtime::CapabilityEntry entry;
    const char* json;
  };
  const Case cases[] = {
      {{"select", "select"}, R"({"name":"select"})"},
      {{"select", "select rows"}, R"({"description":"select rows","name":"select"})"},
      {{"select", "selecT"}, R"({"description":"selecT","name":"select"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json_string(capability_entry_value(c.entry)), c.json);
  }
}

}  // namespace
}  // namespace oskel::tables
