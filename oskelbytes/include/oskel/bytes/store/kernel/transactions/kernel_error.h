#pragma once

// The kernel's lifecycle state and its error: every refusal to begin a transaction, to close or
// to drain is one of these values. Declared from its table (see oskel/std/error_table.h); a
// variant that wraps a lower error shows only its own sentence and keeps the lower error as its
// cause.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

enum class KernelState : std::uint8_t { Writable = 0, Draining = 1, Drained = 2, Closed = 3 };

// "Writable", "Draining", "Drained", "Closed": also the state's form inside messages.
std::string_view kernel_state_name(KernelState state);

// A state carried by an error; shown by its name both ways.
struct KernelStateValue {
  KernelState state = KernelState::Writable;
  std::string debug() const { return std::string(kernel_state_name(state)); }
  friend bool operator==(const KernelStateValue&, const KernelStateValue&) = default;
};

ErrorCategory kernel_error_category(int code);
inline constexpr ErrorDomain kKernelDomain{"kernel", &kernel_error_category};

class KernelError : public TableError<KernelError> {
 public:
  enum class Kind : int {
    CloseLiveSet,
    CloseTransaction,
    Get,
    CreateIngestBuf,
    BeginTransaction,
    Dirsync,
    ReadMetadata,
    CommitTransaction,
    NotLeader,
    NoLeader,
    LeaderChanged,
    NotFollower,
    Cancelled,
    InvalidState,
    InvalidReplicationGroup,
    MetadataPoisoned,
    InvalidSchema,
    SetParams,
    PreviousSnapshot,
  };
  static constexpr const ErrorDomain& kDomain = kKernelDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"CloseLiveSet", "error closing open files", {}, kCause},
      {"CloseTransaction", "attempt to close the store while {kind} is active", {"kind"}},
      {"Get", "error getting a file", {}, kCause},
      {"CreateIngestBuf", "error creating an ingest buffer", {}, kCause},
      {"BeginTransaction", "error beginning a metadata transaction", {}, kCause},
      {"Dirsync", "error synchronizing directory metadata", {}, kCause},
      {"ReadMetadata", "error reading file metadata", {}, kCause},
      {"CommitTransaction", "error committing a metadata transaction", {}, kCause},
      {"NotLeader",
       "attempt to execute `{operation}` operation on a non-leader node",
       {"operation"}},
      {"NoLeader", "the leader is currently unknown"},
      {"LeaderChanged", "the leader has changed"},
      {"NotFollower", "attempt to execute operation on a non-follower node"},
      {"Cancelled", "an operation was cancelled"},
      {"InvalidState", "the store is in an invalid state {state}", {"state"}},
      {"InvalidReplicationGroup",
       "attempt to commit a snapshot for a different replication group; remove the storage "
       "folder to continue"},
      {"MetadataPoisoned",
       "an earlier failure may have corrupted internal (in-memory) state; the store will need to "
       "be reopened to continue"},
      {"InvalidSchema", "the {schema} schema is not valid for {kind}", {"schema", "kind"}},
      {"SetParams", "cannot set params", {}, kCause},
      // A leader's snapshot numbers below those the follower applied: a peer's fault, which ends
      // the exchange. `model` is "data" or "write".
      {"PreviousSnapshot",
       "attempt to replicate to a snapshot to a previous {model} model",
       {"model"}},
  };

  // A variant without fields.
  explicit KernelError(Kind k) : TableError(k) {}
  // A variant that wraps a lower error.
  KernelError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}

  static KernelError close_transaction(std::string_view kind) {
    return {Kind::CloseTransaction, {std::string(kind)}};
  }
  static KernelError not_leader(std::string_view operation) {
    return {Kind::NotLeader, {std::string(operation)}};
  }
  static KernelError invalid_state(KernelState state) {
    return {Kind::InvalidState, {KernelStateValue{state}}};
  }
  static KernelError previous_snapshot(std::string_view model) {
    return {Kind::PreviousSnapshot, {std::string(model)}};
  }
  static KernelError invalid_schema(std::string_view schema, std::string_view kind) {
    return {Kind::InvalidSchema, {std::string(schema), std::string(kind)}};
  }

  // The state an InvalidState carries.
  KernelState state() const { return value_or<KernelStateValue>(0).state; }
  // The text field of CloseTransaction (kind), NotLeader (operation), InvalidSchema (schema) or
  // PreviousSnapshot (model).
  std::string text() const { return value_or<std::string>(0); }

 private:
  KernelError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
  friend TableError;
};

}  // namespace oskel::bytes
