// Capability requests: the provide and take steps, probes, listings and the namespace's lookups
// with their per-capability cache of providers.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::runtime {
namespace {

using testing::EchoCapability;
using testing::FlagCapability;
using testing::number_object;
using testing::NumberCapability;
using testing::panic_message;
using testing::TestObject;
using testing::TextCapability;
using testing::TrackTasksLike;

// Same full type name as NumberCapability, different value type.
struct NumberAsText {
  static constexpr std::string_view kLabel = "number";
  static constexpr std::string_view kTypeName = NumberCapability::kTypeName;
  using Input = NoInput;
  using Value = std::string;
};

TEST(CapabilityTake, ErrorsNameTheFullTypeName) {
  const TestObject twice("twice", [](CapabilityRequest& r) {
    r.provide<NumberCapability>([] { return 1; });
    r.provide<NumberCapability>([] { return 2; });
  });
  const TestObject failing("failing", [](CapabilityRequest& r) {
    r.provide<NumberCapability>(
        []() -> Result<int> { return fail(Error::generic("no number today")); });
  });
  const TestObject nothing("nothing");
  struct Case {
    const Object* object;
    const char* message;
  };
  const Case cases[] = {
      {&nothing, "the object does not provide the test::number::NumberCapability capability"},
      {&twice,
       "the test::number::NumberCapability capability has multiple providers on this object"},
      {&failing, "no number today"},
  };
  for (const Case& c : cases) {
    Result<int> r = take_capability<NumberCapability>(*c.object);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The close capability's type name as the catalogue gives it.
  EXPECT_EQ(take_capability<CloseCapability>(nothing).error().message(),
            "the object does not provide the oskelruntime::capabilities::close::CloseCapability "
            "capability");
}

TEST(CapabilityTake, InputGoesToTheProviderOrIsReleased) {
  const TestObject echo("echo", [](CapabilityRequest& r) {
    r.provide<EchoCapability>([](std::shared_ptr<int> input) { return *input + 1; });
  });
  auto input = std::make_shared<int>(41);
  std::weak_ptr<int> watch = input;
  EXPECT_EQ(take_capability<EchoCapability>(echo, std::move(input)).value(), 42);
  EXPECT_TRUE(watch.expired());

  // An object without the capability: the error, and the input is released with the request.
  input = std::make_shared<int>(1);
  watch = input;
  EXPECT_EQ(take_capability<EchoCapability>(TestObject("none"), std::move(input)).error().message(),
            "the object does not provide the test::echo::EchoCapability capability");
  EXPECT_TRUE(watch.expired());
}

TEST(CapabilityTake, BrokenInvariantsStop) {
  const TestObject number(
      "n", [](CapabilityRequest& r) { r.provide<NumberCapability>([] { return 1; }); });
  const TestObject echo("e", [](CapabilityRequest& r) {
    r.provide<EchoCapability>([](std::shared_ptr<int>) { return 1; });
  });
  struct Case {
    const char* message;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"missing input",
       [&] {
         auto request = CapabilityRequest::request(capability_id<NumberCapability>, AnyBox());
         number.provide(request);
       }},
      {"input type doesn't match capability requirements",
       [&] {
         auto request = CapabilityRequest::request(capability_id<EchoCapability>, AnyBox::of(7));
         echo.provide(request);
       }},
      {"attempt to take the value of a capability as `test::number::NumberCapability`, but it's a "
       "different type",
       [&] { (void)take_capability<NumberAsText>(number); }},
      {"attempt to provide the same capability multiple times",
       [&] {
         (void)offers_capability<NumberCapability>(TestObject("twice", [](CapabilityRequest& r) {
           r.provide<NumberCapability>([] { return 1; });
           r.provide<NumberCapability>([] { return 2; });
         }));
       }},
      {"attempt to take from uninitialized cell",
       [&] {
         auto request = CapabilityRequest::listing();
         request.mark_taken();
         request.mark_taken();
       }},
      {"reading uninitialized cell",
       [&] {
         auto request = CapabilityRequest::probe(capability_id<NumberCapability>);
         request.mark_taken();
         number.provide(request);
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_message(c.run), c.message);
}

TEST(CapabilityProbe, AnswersWithoutBuildingAValue) {
  int built = 0;
  const TestObject object("o", [&](CapabilityRequest& r) {
    r.provide<NumberCapability>([&] { return ++built; });
    provide_flag<FlagCapability>(r);
  });
  EXPECT_TRUE(offers_capability<NumberCapability>(object));
  EXPECT_TRUE(offers_capability<FlagCapability>(object));
  EXPECT_FALSE(offers_capability<TextCapability>(object));
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(take_capability<FlagCapability>(object).has_value());
}

TEST(CapabilityListing, LabelsInProvideOrder) {
  const TestObject object("o", [](CapabilityRequest& r) {
    r.provide<TextCapability>([] { return std::string("t"); });
    provide_flag<FlagCapability>(r);
    r.provide<NumberCapability>([] { return 1; });
  });
  std::vector<std::string> labels;
  for (const CapabilityEntry& e : capability_labels(object)) {
    EXPECT_EQ(e.description, e.label);
    labels.emplace_back(e.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"text", "flagged", "number"}));
  EXPECT_TRUE(capability_labels(Reserved("r")).empty());
}

TEST(CapabilityListing, AFilterHidesCapabilities) {
  const TestObject object("o", [](CapabilityRequest& r) {
    r.provide<TextCapability>([] { return std::string("t"); });
    r.provide<NumberCapability>([] { return 1; });
  });
  auto request = CapabilityRequest::listing();
  request.set_filter([](TypeIdentity id, void*) { return id != capability_id<TextCapability>; },
                     nullptr);
  object.provide(request);
  ASSERT_EQ(request.entries().size(), 1u);
  EXPECT_EQ(request.entries()[0].label, "number");
}

TEST(NamespaceLookup, SingleProviderAndAllProviders) {
  NamespaceHandle ns = Namespace::create();
  EXPECT_EQ(ns->single_provider<TrackTasksLike>().error().message(),
            "no object with capability track tasks registered");
  EXPECT_TRUE(ns->providers<TrackTasksLike>().value().empty());

  auto provider = [](std::string name, int value) {
    return std::make_shared<TestObject>(std::move(name), [value](CapabilityRequest& r) {
      r.provide<TrackTasksLike>([value] { return value; });
    });
  };
  ASSERT_TRUE(ns->register_object(number_object("unrelated", 0)));
  ASSERT_TRUE(ns->register_object(provider("one", 1)));
  EXPECT_EQ(ns->single_provider<TrackTasksLike>().value(), 1);
  ASSERT_TRUE(ns->register_object(provider("two", 2)));
  EXPECT_EQ(ns->single_provider<TrackTasksLike>().error().message(),
            "multiple objects with capability track tasks registered");
  std::vector<int> all = ns->providers<TrackTasksLike>().value();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2}));

  // A provider's own error ends the lookup.
  ASSERT_TRUE(ns->register_object(std::make_shared<TestObject>("bad", [](CapabilityRequest& r) {
    r.provide<TextCapability>(
        []() -> Result<std::string> { return fail(Error::generic("broken")); });
  })));
  EXPECT_EQ(ns->single_provider<TextCapability>().error().message(), "broken");
}

TEST(NamespaceLookup, TakeAndProbeById) {
  NamespaceHandle ns = Namespace::create();
  const ObjectId id = ns->register_object(number_object("n", 3)).value();
  EXPECT_EQ(ns->take_by_id<NumberCapability>(id).value(), 3);
  EXPECT_EQ(ns->take_by_id<TextCapability>(id).error().message(),
            "the object does not provide the test::text::TextCapability capability");
  EXPECT_EQ(ns->take_by_id<NumberCapability>(id + 1).error().message(),
            "the requested object is no longer registered");
  EXPECT_TRUE(ns->probe_by_id<NumberCapability>(id));
  EXPECT_FALSE(ns->probe_by_id<TextCapability>(id));
  EXPECT_FALSE(ns->probe_by_id<NumberCapability>(id + 1));
}

// The first lookup of a capability probes every object; later ones ask only the cached providers;
// each change of the object set empties the cache.
TEST(NamespaceLookup, CacheIsRefilledAfterEveryChange) {
  NamespaceHandle ns = Namespace::create();
  auto a = number_object("a", 1);
  auto other = std::make_shared<TestObject>("other");
  ASSERT_TRUE(ns->register_object(a));
  ASSERT_TRUE(ns->register_object(other));
  auto lookup_probed_other = [&] {
    const int before = other->provides.load();
    EXPECT_TRUE(ns->providers<NumberCapability>());
    return other->provides.load() != before;
  };
  EXPECT_TRUE(lookup_probed_other());
  EXPECT_FALSE(lookup_probed_other());

  ObjectId spare = 0;
  std::optional<Registration> held;
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"register", [&] { spare = ns->register_object(number_object("b", 2)).value(); }},
      {"unregister", [&] { ASSERT_TRUE(ns->unregister(spare)); }},
      {"reserve", [&] { held.emplace(ns->reserve("c").value()); }},
      {"register_reserved",
       [&] {
         Registration r = std::move(*held);
         held.reset();
         ASSERT_TRUE(ns->register_reserved(std::move(r), number_object("c", 3)));
       }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_TRUE(lookup_probed_other()) << what;
    EXPECT_FALSE(lookup_probed_other()) << what;
  }
}

// A lookup made while a name is reserved must not hide the object registered in its place.
TEST(NamespaceLookup, ObjectRegisteredInAReservationIsFound) {
  NamespaceHandle ns = Namespace::create();
  Registration reg = ns->reserve("coll").value();
  EXPECT_EQ(ns->single_provider<NumberCapability>().error().message(),
            "no object with capability number registered");
  ASSERT_TRUE(ns->register_reserved(std::move(reg), number_object("coll", 9)));
  EXPECT_EQ(ns->single_provider<NumberCapability>().value(), 9);
}

TEST(NamespaceLookup, ClosedNamespaceFailsBeforeProbing) {
  NamespaceHandle ns = Namespace::create();
  auto a = number_object("a", 1);
  ASSERT_TRUE(ns->register_object(a));
  ns->close();
  const int before = a->provides.load();
  EXPECT_EQ(ns->single_provider<NumberCapability>().error().message(),
            "attempt to use a closed namespace");
  EXPECT_EQ(a->provides.load(), before);
}

TEST(NamespaceLookup, ProbeOfAnObjectProvidingTwiceStops) {
  NamespaceHandle ns = Namespace::create();
  ASSERT_TRUE(ns->register_object(std::make_shared<TestObject>("twice", [](CapabilityRequest& r) {
    r.provide<NumberCapability>([] { return 1; });
    r.provide<NumberCapability>([] { return 2; });
  })));
  EXPECT_EQ(panic_message([&] { (void)ns->single_provider<NumberCapability>(); }),
            "attempt to provide the same capability multiple times");
}

}  // namespace
}  // namespace oskel::runtime
