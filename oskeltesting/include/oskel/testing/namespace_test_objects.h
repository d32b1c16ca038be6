#pragma once

// Small namespace objects and capability types for the namespace tests.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/panic.h"

namespace oskel::runtime::testing {

// A capability carrying a number.
struct NumberCapability {
  static constexpr std::string_view kLabel = "number";
  static constexpr std::string_view kTypeName = "test::number::NumberCapability";
  using Input = NoInput;
  using Value = int;
};

// Another one, so an object can offer several.
struct TextCapability {
  static constexpr std::string_view kLabel = "text";
  static constexpr std::string_view kTypeName = "test::text::TextCapability";
  using Input = NoInput;
  using Value = std::string;
};

// A capability with an input, like the delete capability.
struct EchoCapability {
  static constexpr std::string_view kLabel = "echo";
  static constexpr std::string_view kTypeName = "test::echo::EchoCapability";
  using Input = std::shared_ptr<int>;
  using Value = int;
};

struct FlagCapability {
  static constexpr std::string_view kLabel = "flagged";
  static constexpr std::string_view kTypeName = "test::flag::FlagCapability";
  using Input = NoInput;
  using Value = Flag;
};

// A fake of the catalogue's single-service capabilities, with a real label.
struct TrackTasksLike {
  static constexpr std::string_view kLabel = "track tasks";
  static constexpr std::string_view kTypeName = "test::track_tasks::TrackTasksCapability";
  using Input = NoInput;
  using Value = int;
};

// An object whose provide runs the given steps and counts its calls.
class TestObject final : public Object {
 public:
  using Provide = std::function<void(CapabilityRequest&)>;

  TestObject(std::string name, Provide provide = {}, std::string display = {})
      : name_(std::move(name)), display_(std::move(display)), provide_(std::move(provide)) {}

  TypeIdentity type_id() const override { return type_identity("test::TestObject"); }
  std::string_view name() const override { return name_; }
  bool display(std::string& out) const override {
    out.append(display_.empty() ? name_ : display_);
    return true;
  }
  void provide(CapabilityRequest& request) const override {
    provides.fetch_add(1, std::memory_order_relaxed);
    if (provide_) provide_(request);
  }

  mutable std::atomic<int> provides{0};

 private:
  std::string name_;
  std::string display_;
  Provide provide_;
};

inline std::shared_ptr<TestObject> number_object(std::string name, int value) {
  return std::make_shared<TestObject>(std::move(name), [value](CapabilityRequest& r) {
    r.provide<NumberCapability>([value] { return value; });
  });
}

// Close operations that run `on_close` and report true.
class CallbackClose final : public CloseOperations {
 public:
  explicit CallbackClose(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  bool close() override {
    on_close_();
    return true;
  }
  bool close_within(std::chrono::nanoseconds) override { return close(); }

 private:
  std::function<void()> on_close_;
};

// An object offering only the close capability, running `on_close` when closed.
inline std::shared_ptr<TestObject> closing_object(std::string name,
                                                  std::function<void()> on_close) {
  return std::make_shared<TestObject>(std::move(name), [on_close](CapabilityRequest& r) {
    r.provide<CloseCapability>([on_close] {
      return std::unique_ptr<CloseOperations>(std::make_unique<CallbackClose>(on_close));
    });
  });
}

// The message of the panic `f` throws; fails the test when it throws none.
template <class F>
std::string panic_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Panic& p) {
    return p.message();
  }
  ADD_FAILURE() << "no panic";
  return {};
}

}  // namespace oskel::runtime::testing
