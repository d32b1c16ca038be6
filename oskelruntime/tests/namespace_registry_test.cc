// The namespace registry: ids, names, reservations, removal, closing and the handles.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::runtime {
namespace {

using testing::closing_object;
using testing::number_object;
using testing::panic_message;
using testing::TestObject;

// Reduces results of different value types to one optional error, so that calls with unlike
// returns fit in a single table. A success drops its value and gives nullopt.
template <class R>
std::optional<Error> error_of(R r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

// Copies the names out of the snapshot and sorts them, so callers can compare whole lists without
// relying on the order in which the namespace lists its objects. The namespace must be open, since
// objects() fails once it is closed.
std::vector<std::string> names_of(Namespace& ns) {
  std::vector<std::string> names;
  const auto snapshot = ns.objects().value();
  for (const auto& [id, object] : snapshot) names.emplace_back(object->name());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NamespaceRegistry, IdsNamesAndReservations) {
  NamespaceHandle ns = Namespace::create();
  // Ids count up from 0 in the order of the attempts, which the numbers expected further down
  // depend on.
  EXPECT_EQ(ns->register_object(number_object("a", 1)).value(), 0u);
  EXPECT_EQ(ns->register_object(number_object("b", 2)).value(), 1u);

  // A duplicate is refused, leaves the first in place and spends its id.
  Result<ObjectId> dup = ns->register_object(number_object("a", 3));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "an object at `a` is already registered");
  EXPECT_EQ(ns->resolve_name("a").value(), 0u);
  // Taking 1 and not 3 shows that the refused object did not replace the first.
  EXPECT_EQ(take_capability<testing::NumberCapability>(*ns->get(0).value()).value(), 1);

  {
    Registration reg = ns->reserve("c").value();
    // a and b took 0 and 1 and the refused duplicate spent 2, so the reservation gets 3.
    EXPECT_EQ(reg.id(), 3u);
    // Reserved: not resolvable, yet reachable by id and listed.
    EXPECT_EQ(ns->resolve_name("c").error().message(), "c is not registered");
    // Until it is filled, a reservation is an ordinary entry holding a placeholder object,
    // recognisable by its type id and carrying the reserved name.
    ObjectHandle reserved = ns->get(3).value();
    EXPECT_EQ(reserved->type_id(), Reserved::kTypeId);
    EXPECT_EQ(reserved->name(), "c");
    EXPECT_EQ(names_of(*ns), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ns->reserve("c").error().message(), "an object at `c` is already registered");
    EXPECT_EQ(ns->register_object(number_object("c", 0)).error().message(),
              "an object at `c` is already registered");
  }
  // Dropping the guard unconsumed freed the name.
  EXPECT_EQ(names_of(*ns), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ns->get(3).error().message(), "the requested object is no longer registered");
  // The refused reserve and the refused registration of c spent 4 and 5, so this one gets 6. The
  // id of the dropped reservation, 3, does not come back.
  EXPECT_EQ(ns->register_object(number_object("c", 4)).value(), 6u);
  EXPECT_EQ(ns->resolve_name("nothing").error().message(), "nothing is not registered");
}

TEST(NamespaceRegistry, RegisterReservedReplacesThePlaceholder) {
  NamespaceHandle ns = Namespace::create();
  Registration reg = ns->reserve("coll").value();
  const ObjectId id = reg.id();
  // The guard is consumed here and the object takes over the id handed out by reserve, so an id
  // passed around before the object existed stays valid.
  EXPECT_EQ(ns->register_reserved(std::move(reg), number_object("coll", 7)).value(), id);
  EXPECT_EQ(ns->resolve_name("coll").value(), id);
  EXPECT_EQ(ns->take_by_id<testing::NumberCapability>(id).value(), 7);

  // A name other than the reserved one is a broken invariant.
  Registration other = ns->reserve("x").value();
  EXPECT_EQ(
      panic_message([&] { (void)ns->register_reserved(std::move(other), number_object("y", 0)); }),
      "registered object and builder names don't match");

  // The entry must still be a reservation.
  Registration reg2 = ns->reserve("z").value();
  const ObjectId z = reg2.id();
  // Removes the placeholder by id while the guard is still alive. The name is then free, and the
  // next registration takes it under the following id, z + 1. The guard now refers to an entry
  // that is gone, and the object that holds its name must not be mistaken for the reservation.
  ASSERT_TRUE(ns->unregister(z));
  ASSERT_EQ(ns->register_object(number_object("z", 0)).value(), z + 1);
  EXPECT_EQ(
      panic_message([&] { (void)ns->register_reserved(std::move(reg2), number_object("z", 0)); }),
      "missing reservation");
}

TEST(NamespaceRegistry, UnregisterRemovesNameAndId) {
  NamespaceHandle ns = Namespace::create();
  const ObjectId id = ns->register_object(number_object("a", 1)).value();
  // The returned handle keeps the removed object usable after the namespace has let go of it, so
  // its name can still be read.
  ObjectHandle removed = ns->unregister(id).value();
  EXPECT_EQ(removed->name(), "a");
  EXPECT_EQ(ns->resolve_name("a").error().message(), "a is not registered");
  EXPECT_EQ(ns->get(id).error().message(), "the requested object is no longer registered");
  EXPECT_EQ(ns->unregister(id).error().message(), "no object was registered to remove");
  // Ids are never reused.
  EXPECT_EQ(ns->register_object(number_object("a", 1)).value(), id + 1);
}

TEST(NamespaceRegistry, EveryOperationFailsOnceClosed) {
  NamespaceHandle ns = Namespace::create();
  const ObjectId id = ns->register_object(number_object("a", 1)).value();
  ns->close();
  ns->close();  // a second close does nothing
  EXPECT_TRUE(ns->is_closed());
  // The calls are only stored here and run in the loop below. They reach ns and id by reference,
  // and error_of brings their different results to one type, so a further operation needs just one
  // more row.
  const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> cases = {
      {"register", [&] { return error_of(ns->register_object(number_object("b", 1))); }},
      {"reserve", [&] { return error_of(ns->reserve("b")); }},
      {"get", [&] { return error_of(ns->get(id)); }},
      {"resolve_name", [&] { return error_of(ns->resolve_name("a")); }},
      {"unregister", [&] { return error_of(ns->unregister(id)); }},
      {"objects", [&] { return error_of(ns->objects()); }},
      {"take_by_id", [&] { return error_of(ns->take_by_id<testing::NumberCapability>(id)); }},
      {"single_provider",
       [&] { return error_of(ns->single_provider<testing::NumberCapability>()); }},
      {"providers", [&] { return error_of(ns->providers<testing::NumberCapability>()); }},
  };
  for (const auto& [what, run] : cases) {
    std::optional<Error> e = run();
    ASSERT_TRUE(e.has_value()) << what;
    EXPECT_EQ(e->message(), "attempt to use a closed namespace") << what;
  }
  // A probe has no error to return, so on a closed namespace it answers as if the capability were
  // not there.
  EXPECT_FALSE(ns->probe_by_id<testing::NumberCapability>(id));
  // Adding a callback reports the closed namespace by a panic instead of a returned error.
  EXPECT_EQ(panic_message([&] { ns->on_close([](Namespace&) -> Result<void> { return {}; }); }),
            "attempt to use a closed namespace");
}

TEST(NamespaceRegistry, CloseRunsCallbacksWhileOpenThenClosesObjects) {
  NamespaceHandle ns = Namespace::create();
  std::vector<std::string> events;
  for (const char* name : {"x", "y", "z"}) {
    // The name is captured by value because the loop variable changes, while events is shared by
    // reference so that all closes and callbacks write to one list.
    ASSERT_TRUE(ns->register_object(
        closing_object(name, [&events, name] { events.push_back(std::string("close ") + name); })));
  }
  ASSERT_TRUE(ns->register_object(number_object("n", 5)));
  ns->on_close([&](Namespace& open) -> Result<void> {
    // The namespace is still open: lookups and takes work.
    const ObjectId id = open.resolve_name("n").value();
    events.push_back("callback 1 took " +
                     std::to_string(open.take_by_id<testing::NumberCapability>(id).value()));
    // A returned failure must not stop the close: the second callback and the closes of x, y and z
    // are still expected.
    return fail(Error::generic("ignored failure"));
  });
  ns->on_close([&](Namespace& open) -> Result<void> {
    events.push_back(open.is_closed() ? "callback 2 closed" : "callback 2 open");
    return {};
  });
  ns->close();
  // Two callbacks and three closing objects make five events. The ASSERT comes first because the
  // lines below index into the vector.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "callback 1 took 5");
  EXPECT_EQ(events[1], "callback 2 open");
  // The callbacks are checked by position, since they run in the order they were added and before
  // any object closes. The objects may close in any order, so their part is sorted before it is
  // compared.
  std::vector<std::string> closes(events.begin() + 2, events.end());
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"close x", "close y", "close z"}));
  EXPECT_TRUE(ns->is_closed());
}

TEST(NamespaceRegistry, APanickingObjectCloseDoesNotStopTheOthers) {
  NamespaceHandle ns = Namespace::create();
  std::atomic<int> closed{0};
  // This panic has to be caught inside close(). The call below is not wrapped in panic_message, so
  // a panic that got out would end the test before the counter is read.
  ASSERT_TRUE(ns->register_object(closing_object("bad", [] { panic("close failed"); })));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(ns->register_object(closing_object(name, [&] { ++closed; })));
  }
  ns->close();
  EXPECT_EQ(closed.load(), 3);
}

TEST(NamespaceRegistry, PanickingCallbacks) {
  struct Case {
    std::vector<const char*> panics;
    const char* message;
  };
  // A single panic is passed on with its own text. Two or more are joined into one message, in the
  // order the callbacks ran, with each text on its own line.
  const Case cases[] = {
      {{"first"}, "first"},
      {{"first", "second"}, "attempting to close panicked: first\nsecond\n"},
  };
  for (const Case& c : cases) {
    NamespaceHandle ns = Namespace::create();
    bool object_closed = false;
    bool later_callback_ran = false;
    ASSERT_TRUE(ns->register_object(closing_object("obj", [&] { object_closed = true; })));
    for (const char* text : c.panics) {
      ns->on_close([text](Namespace&) -> Result<void> { panic(text); });
    }
    // Added last, so it runs only if the close carries on past every panicking callback before it.
    ns->on_close([&](Namespace&) -> Result<void> {
      later_callback_ran = true;
      return {};
    });
    EXPECT_EQ(panic_message([&] { ns->close(); }), c.message);
    EXPECT_TRUE(later_callback_ran);
    EXPECT_TRUE(ns->is_closed());
    // A panic out of the callbacks leaves the objects unasked.
    EXPECT_FALSE(object_closed);
  }
}

// Three strong handles are made here, by creation, by copy and by upgrade, and each is let go in a
// different order from the one it was made in only where ownership allows it: the object closes
// with the last of them, whichever handle that is. The weak handle does not hold the namespace
// open.
TEST(NamespaceRegistry, LastStrongHandleClosesAndWeakHandlesFailAfterwards) {
  bool closed = false;
  NamespaceHandle first = Namespace::create();
  ASSERT_TRUE(first->register_object(closing_object("obj", [&] { closed = true; })));
  WeakNamespace weak = first.weak();
  NamespaceHandle second = first;
  NamespaceHandle upgraded = weak.upgrade().value();

  first.release();
  EXPECT_FALSE(closed);
  // Assigning an empty handle gives up the one held before, just as release() does.
  second = NamespaceHandle();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(upgraded->is_closed());
  upgraded.release();
  EXPECT_TRUE(closed);
  EXPECT_EQ(weak.upgrade().error().message(), "the namespace has been closed");
  // A weak handle that never referred to a namespace gives the same error as one whose namespace
  // is gone.
  EXPECT_EQ(WeakNamespace().upgrade().error().message(), "the namespace has been closed");
}

TEST(NamespaceRegistry, RegistrationHoldsTheNamespaceOpen) {
  bool closed = false;
  NamespaceHandle ns = Namespace::create();
  ASSERT_TRUE(ns->register_object(closing_object("obj", [&] { closed = true; })));
  // The optional lets the test drop the guard at a chosen moment instead of at the end of the
  // scope.
  std::optional<Registration> reg(ns->reserve("pending").value());
  // This was the only handle, so from here on the guard alone keeps the namespace open.
  ns.release();
  EXPECT_FALSE(closed);
  // The guard's drop unregisters the reservation and releases the last owner, which closes.
  reg.reset();
  EXPECT_TRUE(closed);
}

TEST(NamespaceRegistry, ReleasePassesAClosePanicOnAndTheDestructorDropsIt) {
  NamespaceHandle ns = Namespace::create();
  ns->on_close([](Namespace&) -> Result<void> { panic("callback"); });
  EXPECT_EQ(panic_message([&] { ns.release(); }), "callback");
  // The handle is empty even though release() panicked, so its destructor has nothing left to
  // close.
  EXPECT_FALSE(ns);

  // Moving quiet into gone makes gone the only owner, so the close runs inside a destructor, where
  // the panic has to be dropped.
  NamespaceHandle quiet = Namespace::create();
  quiet->on_close([](Namespace&) -> Result<void> { panic("callback"); });
  { NamespaceHandle gone = std::move(quiet); }  // no panic leaves the destructor
}

TEST(NamespaceRegistry, CallbacksMayUpgradeWeakHandlesWhileTheLastOwnerCloses) {
  NamespaceHandle ns = Namespace::create();
  WeakNamespace weak = ns.weak();
  bool upgraded = false;
  ns->on_close([&](Namespace&) -> Result<void> {
    // The upgraded handle lives only inside the callback, so an owner comes and goes while the
    // last release is still closing the namespace.
    Result<NamespaceHandle> h = weak.upgrade();
    upgraded = h.has_value();
    return {};
  });
  ns.release();
  EXPECT_TRUE(upgraded);
}

// Threads release the last handles at the same moment, many times: exactly one of them closes
// the namespace each time (a test on the count made apart from the release lets both see
// two owners, and the namespace is dropped without its objects closing).
TEST(NamespaceRegistry, ConcurrentLastReleasesCloseExactlyOnce) {
  constexpr int kThreads = 3;  // the test's own thread is one of them
  constexpr int kRounds = 1500;
  // One slot for each thread, with slot 0 for the test's own thread. No slot is touched by two
  // threads within a round until all of them have finished.
  std::vector<NamespaceHandle> handles(kThreads);
  std::atomic<int> closes{0};
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  std::atomic<int> round_gate{-1};
  auto release_in_step = [&](int t, int round) {
    // The counter is never reset, so the target grows by kThreads each round: 3 arrivals for round
    // 0, 6 for round 1. Spinning without a yield lets the threads leave the wait close together,
    // which makes their releases overlap.
    arrived.fetch_add(1, std::memory_order_acq_rel);
    while (arrived.load(std::memory_order_acquire) < kThreads * (round + 1)) {}
    handles[static_cast<std::size_t>(t)].release();
    finished.fetch_add(1, std::memory_order_acq_rel);
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The acquire load pairs with the release store of the round number, so a thread that sees
        // its round also sees the handle put in its slot. The gate starts at -1, so no thread
        // passes before round 0 is set up.
        while (round_gate.load(std::memory_order_acquire) != round) {}
        release_in_step(t, round);
      }
    });
  }
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    closes.store(0);
    NamespaceHandle ns = Namespace::create();
    ASSERT_TRUE(ns->register_object(closing_object("obj", [&] { closes.fetch_add(1); })));
    for (NamespaceHandle& h : handles) h = ns;
    // Drops the test's own handle before the gate opens, leaving exactly the kThreads handles in
    // the slots as owners.
    ns.release();
    round_gate.store(round, std::memory_order_release);
    release_in_step(0, round);
    // Waits for every release to return. Without this, the next round could assign to a slot, or
    // reset closes, while a thread is still busy with the old handle.
    while (finished.load(std::memory_order_acquire) < kThreads * (round + 1)) {}
    // Tallied and reported after the join, so a bad round does not leave the test while the
    // threads still wait at the gate.
    if (closes.load() != 1) ++failures;
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "rounds in which the namespace did not close exactly once";
}

// Object code that the namespace runs under its lock and that calls back into the namespace stops
// with a message instead of waiting for itself forever.
TEST(NamespaceRegistry, ReentryFromObjectCodeStopsInsteadOfHanging) {
  NamespaceHandle ns = Namespace::create();
  // A plain pointer, because a strong handle kept by an object inside the namespace would hold
  // that namespace open.
  Namespace* raw = ns.get();
  ASSERT_TRUE(
      ns->register_object(std::make_shared<TestObject>("reentrant", [raw](CapabilityRequest& r) {
        // Looks up a name only when probed, which single_provider does while it holds the lock.
        // The panic leaves this function before provide is reached.
        if (r.mode() == CapabilityRequest::Mode::kProbe) (void)raw->resolve_name("reentrant");
        r.provide<testing::NumberCapability>([] { return 1; });
      })));
  EXPECT_EQ(panic_message([&] { (void)ns->single_provider<testing::NumberCapability>(); }),
            "re-entrant use of the namespace from code it runs under its lock");
  // The lock was released on the way out.
  EXPECT_EQ(ns->resolve_name("reentrant").value(), 0u);
}

TEST(NamespaceRegistry, DescribeUsesTheDisplayText) {
  // The third argument is the display text. Without one, describe falls back to the name.
  EXPECT_EQ(describe(TestObject("sp_x", {}, "sp_x(a, b)")), "sp_x(a, b)");
  EXPECT_EQ(describe(TestObject("plain")), "plain");
}

}  // namespace
}  // namespace oskel::runtime
