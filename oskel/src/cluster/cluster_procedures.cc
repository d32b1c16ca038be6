/*
 * Implements the procedures that change a node's cluster membership and role, drain its store and
 * report its generation. Each factory pairs a signature with a body type and the state that body
 * needs; ClusterProcedure then makes a new body from that state through make_body. sp_follow and
 * sp_lead share one pattern: drain the store, switch its role, then record the leader and set the
 * scheduling delay. The bodies check the task's budget before they change anything, so a cancelled
 * call leaves the state as it was.
 */
#include "oskel/oskel/cluster/cluster_procedures.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/queries/exec/managed_thread_pool.h"

namespace oskel::procedures {

namespace {

using cluster::ClusterError;
using cluster::ClusterState;
using StateRef = std::shared_ptr<ClusterState>;
using StoreRef = std::shared_ptr<bytes::Store>;

constexpr std::array<std::string_view, 1> kIdArgs = {"id"};
// The order fixes the positions the bodies read: the id is argument 0 and the address is argument
// 1.
constexpr std::array<std::string_view, 2> kUpsertArgs = {"id", "address"};
constexpr std::array<std::string_view, 1> kLeaderArgs = {"leader"};
constexpr std::array<std::string_view, 1> kDrainResults = {"drained"};

constexpr ProcedureSignature kNodeDelete{
    "sp_cluster_node_delete", kIdArgs, {}, ProcedureAnswers::Exec};
constexpr ProcedureSignature kNodeUpsert{
    "sp_cluster_node_upsert", kUpsertArgs, {}, ProcedureAnswers::Exec};
constexpr ProcedureSignature kFollow{"sp_follow", kLeaderArgs, {}, ProcedureAnswers::Exec};
constexpr ProcedureSignature kLead{"sp_lead", {}, {}, ProcedureAnswers::Exec};
constexpr ProcedureSignature kDrain{"sp_drain", {}, kDrainResults, ProcedureAnswers::ExecImmediate};
constexpr ProcedureSignature kGeneration{
    "sp_cluster_generation", {}, {}, ProcedureAnswers::ExecImmediate};

Error store_error(const bytes::StoreError& e) { return e.to_error(); }

// Drains the store, trying again every millisecond until no write transaction is left; the
// task's budget check between tries ends the wait when the task is cancelled.
Result<void> wait_for_drain(ProcedureCall& call, ClusterState& state) {
  for (;;) {
    // Asked for again on each try, so a failure to get the engine ends the wait with that error.
    StoreRef store = OSKEL_TRY(state.storage_engine());
    auto drained = store->try_complete_drain();
    if (!drained) return fail(store_error(drained.error()));
    if (*drained) return {};
    // Checked only after an unsuccessful try, so a store that is already drained returns without a
    // check or a pause.
    OSKEL_TRY(call.task.check_budget());
    std::this_thread::sleep_for(kDrainRetryPause);
  }
}

// The id is converted before the budget check and before the state is touched, so an argument that
// is not an integer changes nothing.
class NodeDeleteBody final : public ProcedureBody {
 public:
  explicit NodeDeleteBody(StateRef state) : state_(std::move(state)) {}
  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    const std::optional<u128> id = argument_integer(call.arguments[0]);
    if (!id) return fail(ClusterError::node_argument().to_error());
    OSKEL_TRY(call.task.check_budget());
    state_->delete_node(*id);
    return {};
  }

 private:
  StateRef state_;
};

// Both arguments must convert before the node is stored; a good id with a bad address leaves the
// node list untouched.
class NodeUpsertBody final : public ProcedureBody {
 public:
  explicit NodeUpsertBody(StateRef state) : state_(std::move(state)) {}
  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    const std::optional<u128> id = argument_integer(call.arguments[0]);
    if (!id) return fail(ClusterError::node_argument().to_error());
    const std::optional<std::string_view> address = argument_text(call.arguments[1]);
    if (!address) return fail(ClusterError::address_argument().to_error());
    OSKEL_TRY(call.task.check_budget());
    // The address is only a view, so the state is given a string of its own.
    state_->upsert_node(*id, std::string(*address));
    return {};
  }

 private:
  StateRef state_;
};

// Makes this store a follower of the given leader. A store that leads must first finish its write
// transactions, hence the drain before become_follower; one that already follows skips that and
// only changes its leader.
class FollowBody final : public ProcedureBody {
 public:
  explicit FollowBody(StateRef state) : state_(std::move(state)) {}
  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    const Value& argument = call.arguments[0];
    std::optional<u128> leader;
    // Null and absent both mean no leader, and follow then receives an empty id. Any other value
    // must be an integer: 7 names a leader, while a text that does not convert is refused.
    if (!argument.is_null() && !argument.is_absent()) {
      leader = argument_integer(argument);
      if (!leader) return fail(ClusterError::leader_argument().to_error());
    }
    OSKEL_TRY(call.task.check_budget());
    StoreRef store = OSKEL_TRY(state_->storage_engine());
    if (!store->is_follower()) {
      // The drain has to be begun before wait_for_drain, which only tries to complete one.
      if (auto begun = store->begin_drain(); !begun) return fail(store_error(begun.error()));
      OSKEL_TRY(wait_for_drain(call, *state_));
      if (auto became = store->become_follower(); !became) {
        return fail(store_error(became.error()));
      }
    }
    state_->set_leader(leader);
    std::optional<bytes::InstanceId> followed;
    if (leader) followed = bytes::InstanceId::from_u128(*leader);
    if (auto followed_now = store->follow(followed); !followed_now) {
      return fail(store_error(followed_now.error()));
    }
    // A follower runs its work without the delay that sp_lead sets.
    queries::set_scheduling_delay_ms(0);
    return {};
  }

 private:
  StateRef state_;
};

// Makes this store the leader. If it leads already, the drain and the switch are skipped, but the
// leader id and the delay are set again, so repeating the call does no harm to the role.
class LeadBody final : public ProcedureBody {
 public:
  LeadBody(StateRef state, std::uint64_t delay_ms)
      : state_(std::move(state)), delay_ms_(delay_ms) {}
  Result<void> run(ProcedureCall& call, value::RowSink&) override {
    OSKEL_TRY(call.task.check_budget());
    StoreRef store = OSKEL_TRY(state_->storage_engine());
    if (!store->kernel().is_leader()) {
      if (auto begun = store->begin_drain(); !begun) return fail(store_error(begun.error()));
      OSKEL_TRY(wait_for_drain(call, *state_));
      if (auto became = store->become_leader(); !became) return fail(store_error(became.error()));
    }
    // Fetched again after the possible change of role, so the id recorded below is that of the
    // engine the state holds now.
    store = OSKEL_TRY(state_->storage_engine());
    // The leader is recorded by instance id, here the store's own.
    state_->set_leader(store->instance_id().to_u128());
    queries::set_scheduling_delay_ms(delay_ms_);
    return {};
  }

 private:
  StateRef state_;
  std::uint64_t delay_ms_;
};

// Reports progress while it drains: one row per try, false while write transactions remain and
// true at the end. A store that is busy for two tries yields false, false, true.
class DrainBody final : public ProcedureBody {
 public:
  explicit DrainBody(StoreRef store) : store_(std::move(store)) {}
  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    for (;;) {
      OSKEL_TRY(call.task.check_budget());
      // Requested on every round, not just the first, so each try follows a fresh request to
      // drain.
      if (auto begun = store_->begin_drain(); !begun) return fail(store_error(begun.error()));
      auto drained = store_->try_complete_drain();
      if (!drained) return fail(store_error(drained.error()));
      const std::array<Value, 1> row = {Value::boolean(*drained)};
      const value::RowAnswer answer = OSKEL_TRY(sink.push_row(row));
      // The reader may stop early. The procedure then ends without error, although the store may
      // not be drained yet.
      if (*drained || answer == value::RowAnswer::Stop) return {};
      std::this_thread::sleep_for(kDrainRetryPause);
    }
  }

 private:
  StoreRef store_;
};

// Answers with one number. A writable store that does not follow takes the next generation, so
// each call there asks for a new one; a follower or read-only store just reads the current one.
class GenerationBody final : public ProcedureBody {
 public:
  explicit GenerationBody(StoreRef store) : store_(std::move(store)) {}
  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    OSKEL_TRY(call.task.check_budget());
    std::uint64_t generation = 0;
    if (store_->is_follower() || !store_->is_writable()) {
      auto read = store_->cluster_generation();
      if (!read) return fail(store_error(read.error()));
      generation = *read;
    } else {
      auto next = store_->next_cluster_generation();
      if (!next) return fail(store_error(next.error()));
      generation = *next;
    }
    const std::array<Value, 1> row = {number_result(u128(generation))};
    OSKEL_TRY(sink.push_row(row));
    return {};
  }

 private:
  StoreRef store_;
};

// One procedure object: its signature, its type identity and the state its bodies hold.
template <class Body, class... State>
class ClusterProcedure final : public StorageProcedure {
 public:
  ClusterProcedure(const ProcedureSignature& signature, std::string_view type, State... state)
      : StorageProcedure(signature), type_(type), state_(std::move(state)...) {}
  runtime::TypeIdentity type_id() const override { return runtime::type_identity(type_); }
  // The state is passed to the body by const reference and copied, never moved out, so one
  // registered procedure can make any number of bodies.
  std::unique_ptr<ProcedureBody> make_body() const override {
    return std::apply([](const auto&... s) { return std::make_unique<Body>(s...); }, state_);
  }

 private:
  // Only a view: the text must outlive the object, which holds for the string literals the
  // factories pass.
  std::string_view type_;
  std::tuple<State...> state_;
};

// The body type is named by the caller and the state types are deduced from the arguments, which
// must match the body's constructor in number and order.
template <class Body, class... State>
runtime::ObjectHandle make(const ProcedureSignature& signature, std::string_view type,
                           State... state) {
  return std::make_shared<const ClusterProcedure<Body, State...>>(signature, type,
                                                                  std::move(state)...);
}

}  // namespace

runtime::ObjectHandle make_sp_cluster_node_delete(StateRef state) {
  return make<NodeDeleteBody>(kNodeDelete, "oskel::cluster::NodeDeleteProcedure", std::move(state));
}

runtime::ObjectHandle make_sp_cluster_node_upsert(StateRef state) {
  return make<NodeUpsertBody>(kNodeUpsert, "oskel::cluster::NodeUpsertProcedure", std::move(state));
}

runtime::ObjectHandle make_sp_follow(StateRef state) {
  return make<FollowBody>(kFollow, "oskel::cluster::FollowProcedure", std::move(state));
}

// The delay is fixed when the procedure is registered and applied on every successful call.
runtime::ObjectHandle make_sp_lead(StateRef state, std::uint64_t leader_job_delay_ms) {
  return make<LeadBody>(kLead, "oskel::cluster::LeadProcedure", std::move(state),
                        leader_job_delay_ms);
}

// Takes the store itself, so it also works where there is no cluster state.
runtime::ObjectHandle make_sp_drain(StoreRef store) {
  return make<DrainBody>(kDrain, "oskel::cluster::DrainProcedure", std::move(store));
}

runtime::ObjectHandle make_sp_cluster_generation(StoreRef store) {
  return make<GenerationBody>(kGeneration, "oskel::cluster::ClusterGenerationProcedure",
                              std::move(store));
}

}  // namespace oskel::procedures
