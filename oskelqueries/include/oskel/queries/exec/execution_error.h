/*
 * Builds the execution layer's errors from one table: a factory picks a `Kind` and supplies the
 * texts for the named placeholders of that kind's message. The kinds, the message rows and the
 * factories' argument lists have to agree, so a change to one usually means a change to the
 * others.
 */
#pragma once

// The errors of starting a query's execution that are the execution layer's own (the errors of
// the namespace, of linking expressions and of the row sources pass through as they are).

#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::queries {

// An inline constant is one object in the whole program, so the reference `kDomain` below names
// the same domain in every translation unit.
inline constexpr ErrorDomain kExecutionDomain{"query execution", ErrorCategory::kInternal};

class ExecutionError : public TableError<ExecutionError> {
 public:
  // The enumerators stand in the same order as the rows of `kVariants`; add, move or remove both
  // together.
  enum class Kind : int {
    Unsupported,
    NotARowSource,
    UnpartitionedReadSnapshot,
    PartitionedReadNoSnapshot,
    PartitionedProcedureNoSnapshot,
    DeleteSnapshot,
    PortWithoutReceiver,
    NotAQueryCapability,
    UnsupportedFillValue,
    MalformedBlock,
    MissingAnalyzerBuffer,
  };
  static constexpr const ErrorDomain& kDomain = kExecutionDomain;
  // A row holds its name, its message and, where the message has placeholders, their names. No row
  // stores its `Kind`, so only the position and the name text tie the two together.
  static constexpr ErrorVariant kVariants[] = {
      {"Unsupported", "the query engine cannot run {what} yet", {"what"}},
      {"NotARowSource", "the select capability of {name} does not hand out rows", {"name"}},
      {"UnpartitionedReadSnapshot", "snapshots are not supported by unpartitioned reads"},
      {"PartitionedReadNoSnapshot", "partitioned reads require a snapshot"},
      {"PartitionedProcedureNoSnapshot", "partitioned stored procedures require a snapshot"},
      {"DeleteSnapshot", "snapshots are not supported by deletes"},
      {"PortWithoutReceiver", "an input port should come with a receiver"},
      {"NotAQueryCapability",
       "the {capability} capability of {name} is not one of the query engine",
       {"capability", "name"}},
      {"UnsupportedFillValue", "not implemented: only reducer output types currently supported"},
      {"MalformedBlock", "{what}", {"what"}},
      {"MissingAnalyzerBuffer", "missing local analyzer buffer"},
  };
  // The text lands in mid-sentence, so pass a noun phrase: "window blocks" gives "the query engine
  // cannot run window blocks yet".
  static ExecutionError unsupported(std::string_view what) {
    return {Kind::Unsupported, {std::string(what)}};
  }
  static ExecutionError not_a_row_source(std::string_view name) {
    return {Kind::NotARowSource, {std::string(name)}};
  }
  // Counterpart of the next two factories: here a snapshot is present where none is allowed, there
  // a required one is absent.
  static ExecutionError unpartitioned_read_snapshot() {
    return {Kind::UnpartitionedReadSnapshot, {}};
  }
  static ExecutionError partitioned_read_no_snapshot() {
    return {Kind::PartitionedReadNoSnapshot, {}};
  }
  static ExecutionError partitioned_procedure_no_snapshot() {
    return {Kind::PartitionedProcedureNoSnapshot, {}};
  }
  static ExecutionError delete_snapshot() { return {Kind::DeleteSnapshot, {}}; }
  static ExecutionError port_without_receiver() { return {Kind::PortWithoutReceiver, {}}; }
  static ExecutionError unsupported_fill_value() { return {Kind::UnsupportedFillValue, {}}; }
  // A block the planner never makes, as a peer may still send it.
  static ExecutionError malformed_block(std::string_view what) {
    // This message is the bare placeholder, so `what` must be a complete message by itself. It is
    // copied, and the caller's view may end after the call.
    return {Kind::MalformedBlock, {std::string(what)}};
  }
  // No analyzer buffer is bound to the calling thread.
  static ExecutionError missing_analyzer_buffer() { return {Kind::MissingAnalyzerBuffer, {}}; }
  // The arguments follow the row's placeholder order, capability before name. Both are string
  // views, so swapped arguments would compile and give a misleading message.
  static ExecutionError not_a_query_capability(std::string_view capability, std::string_view name) {
    return {Kind::NotAQueryCapability, {std::string(capability), std::string(name)}};
  }

 private:
  using TableError::TableError;
  // Inside the class, `TableError` means `TableError<ExecutionError>`, so the friendship covers
  // that one base and no other error class.
  friend TableError;
};

}  // namespace oskel::queries
