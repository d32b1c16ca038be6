/*
 * Turns each way the cluster node can fail into one error value: a kind, the values that fill its
 * message and, for two cancellation kinds, the error behind it. Callers obtain a value from a
 * static factory, which picks the kind and passes its values on to the shared table base. The
 * message texts sit in one constant table kept in step with the list of kinds, and the domain
 * names a function that sorts codes into categories. Nothing here holds mutable state, so the
 * factories can be called in any order.
 */
#pragma once

// The errors of the cluster node: refused procedure arguments, the node's start and the
// "snapshots" channel's own refusals. Lower errors (the transport's, the store's, the
// replication's) pass through unchanged or as causes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::cluster {

// Takes the code as a plain int, the underlying type of `Kind`. The domain below needs its
// address, so it must be declared first, and its parameter and return type must go on matching
// what `ErrorDomain` accepts.
ErrorCategory cluster_error_category(int code);
// The category comes from a function rather than one fixed value because the kinds differ in
// nature: a refused argument, a time-out and a corrupt payload share this domain.
inline constexpr ErrorDomain kClusterDomain{"cluster", &cluster_error_category};

// Passes itself to its base as the template argument, so the base can reach `Kind`, `kDomain` and
// `kVariants` at compile time, without virtual calls.
class ClusterError : public TableError<ClusterError> {
 public:
  // The enumerators have no explicit values, so they count up from 0 in the order written.
  // Inserting or moving one renumbers those after it, which changes the codes that
  // `cluster_error_category` has to tell apart.
  enum class Kind : int {
    NodeArgument,
    AddressArgument,
    LeaderArgument,
    NotStorageEngine,
    LeadershipChanged,
    UnsupportedCompression,
    TerminatedEarly,
    UnexpectedResponse,
    TimedOut,
    ChannelClosed,
    Panicked,
    EmptyKey,
    PayloadTooLarge,
    CorruptDeflate,
    ForeignInstance,
    NotifyAvailability,
    EmptySparseRange,
    EdgeHeaderTooSmall,
    EdgeFlags,
    EdgeCountSize,
    EdgeCountType,
    InvalidReadyResponse,
    LocalFeature,
    RemoteFailure,
    NetworkCancel,
    LeadershipCancel,
    NotLeading,
    UnconvertibleInput,
    DuplicateIncomingEdge,
    ReadyTwice,
    NodeDisappeared,
    CommandsNotEnqueued,
    BeginTwice,
    EdgeOfAnotherTask,
    RevokeActive,
    RevokeTwice,
    MissingActiveEdge,
    ReadyNotWaiting,
    OutputVertexGone,
    UnsendablePartition,
    UnsendableIndex,
    SelfAddressUnknown,
    UnexpectedBinary,
    PartitionFilesMissing,
    RemoteVertexCancellation,
    LocalVertexCancellation,
    ReceivingOnClosedChannel,
    SendingOnClosedChannel,
  };
  static constexpr const ErrorDomain& kDomain = kClusterDomain;
  // Rows stand in the same order as `Kind`: row 0 is NodeArgument and row 9 is ChannelClosed,
  // whose enumerator is also 9. Add, move or remove a kind in both lists at the same place. A row
  // gives the name, the message text, then the names of the text's placeholders in the order a
  // factory passes their values. The last field, set on the two cancellation rows that carry a
  // cause, selects the debug form.
  static constexpr ErrorVariant kVariants[] = {
      {"NodeArgument", "the node argument must be a numeric value within 128 bits"},
      {"AddressArgument", "the address argument must be a URI string"},
      {"LeaderArgument", "the `leader` argument must a number within 128 bits, or null"},
      {"NotStorageEngine", "the object is not an instance of `{type}`", {"type"}},
      {"LeadershipChanged", "cluster leadership has changed"},
      {"UnsupportedCompression", "unsupported compression {compression}", {"compression"}},
      {"TerminatedEarly", "replication was terminated early"},
      {"UnexpectedResponse", "unexpected response"},
      {"TimedOut", "timed out waiting on a channel"},
      {"ChannelClosed", "channel is empty and closed"},
      {"Panicked", "panicked: {message}", {"message"}},
      {"EmptyKey", "a cluster node needs a non-empty authentication key"},
      {"PayloadTooLarge", "the payload inflates beyond its chunk of {width} bytes", {"width"}},
      {"CorruptDeflate", "the payload is not a valid raw deflate stream: {reason}", {"reason"}},
      {"ForeignInstance",
       "the exchange names instance {named} but the connection authenticated {authenticated}",
       {"named", "authenticated"}},
      {"NotifyAvailability", "failed to notify network availability"},
      {"EmptySparseRange", "sparse column range must be non-empty"},
      {"EdgeHeaderTooSmall", "payload is too small to fit a header"},
      {"EdgeFlags", "unrecognized flag value"},
      {"EdgeCountSize", "expected a payload of 5 bytes, but got {got}", {"got"}},
      {"EdgeCountType", "unexpected type; expected 254, got {got}", {"got"}},
      {"InvalidReadyResponse", "invalid ready response"},
      {"LocalFeature", "remote nodes cannot advertise the `local` feature"},
      {"RemoteFailure", "remote failure"},
      {"NetworkCancel",
       "a network failure caused active work to be canceled",
       {},
       ErrorDebugForm::kCause},
      {"LeadershipCancel",
       "a cluster leadership change caused active work to be canceled",
       {},
       ErrorDebugForm::kCause},
      {"NotLeading", "this node is no longer leading"},
      {"UnconvertibleInput",
       "only Port, ReadPartition and Scalar VertexInputs may be converted to VertexInputData"},
      {"DuplicateIncomingEdge", "attempt to add the same incoming port and segment multiple times"},
      {"ReadyTwice", "attempt to mark a ready edge as ready again"},
      {"NodeDisappeared", "the node running the output vertex has disappeared"},
      {"CommandsNotEnqueued", "outgoing edge commands could not be enqueued"},
      {"BeginTwice", "attempt to begin an outgoing edge multiple times"},
      {"EdgeOfAnotherTask", "attempt to associate the same outgoing edge with multiple tasks"},
      {"RevokeActive", "attempt to revoke an active edge"},
      {"RevokeTwice", "attempt to revoke the same edge multiple times"},
      {"MissingActiveEdge", "missing task for an active edge"},
      {"ReadyNotWaiting",
       "received a readiness event for an edge that isn't in the backpressure state"},
      {"OutputVertexGone", "the output vertex is no longer active on this node"},
      {"UnsendablePartition", "only event stream partitions can be sent to another node"},
      {"UnsendableIndex", "index look-ups cannot be sent to another node"},
      {"SelfAddressUnknown", "the self node address isn't known"},
      {"UnexpectedBinary", "unexpected binary payload"},
      {"PartitionFilesMissing", "the partition's files are not all on this node"},
      {"RemoteVertexCancellation", "remote vertex cancellation"},
      {"LocalVertexCancellation", "local vertex cancellation"},
      {"ReceivingOnClosedChannel", "receiving on a closed channel"},
      {"SendingOnClosedChannel", "sending on a closed channel"},
  };

  static ClusterError node_argument() { return ClusterError(Kind::NodeArgument); }
  static ClusterError address_argument() { return ClusterError(Kind::AddressArgument); }
  static ClusterError leader_argument() { return ClusterError(Kind::LeaderArgument); }
  // Takes no argument because the expected type is fixed: the name given here fills `{type}` in
  // the message.
  static ClusterError not_storage_engine() {
    return {Kind::NotStorageEngine, {std::string("oskel::byte_storage::StorageEngine")}};
  }
  static ClusterError leadership_changed() { return ClusterError(Kind::LeadershipChanged); }
  // The byte is widened to 64 bits, the integer type the other numeric factories pass, so it
  // travels as a number and not as a character: 7 gives "unsupported compression 7".
  static ClusterError unsupported_compression(std::uint8_t c) {
    return {Kind::UnsupportedCompression, {static_cast<std::uint64_t>(c)}};
  }
  static ClusterError terminated_early() { return ClusterError(Kind::TerminatedEarly); }
  static ClusterError unexpected_response() { return ClusterError(Kind::UnexpectedResponse); }
  static ClusterError timed_out() { return ClusterError(Kind::TimedOut); }
  static ClusterError channel_closed() { return ClusterError(Kind::ChannelClosed); }
  static ClusterError panicked(std::string message) {
    return {Kind::Panicked, {std::move(message)}};
  }
  static ClusterError empty_key() { return ClusterError(Kind::EmptyKey); }
  // `width` is the size the chunk may inflate to, not the size the payload reached.
  static ClusterError payload_too_large(std::uint64_t width) {
    return {Kind::PayloadTooLarge, {width}};
  }
  static ClusterError corrupt_deflate(std::string reason) {
    return {Kind::CorruptDeflate, {std::move(reason)}};
  }
  // Both values have the same type, so the compiler cannot catch a swap. Their order must follow
  // the row's placeholder names: first the instance the exchange names, then the one the
  // connection authenticated.
  static ClusterError foreign_instance(u128 named, u128 authenticated) {
    return {Kind::ForeignInstance, {named, authenticated}};
  }
  static ClusterError notify_availability() { return ClusterError(Kind::NotifyAvailability); }
  static ClusterError empty_sparse_range() { return ClusterError(Kind::EmptySparseRange); }
  static ClusterError edge_header_too_small() { return ClusterError(Kind::EdgeHeaderTooSmall); }
  static ClusterError edge_flags() { return ClusterError(Kind::EdgeFlags); }
  // `got` is the size received; 4 gives "expected a payload of 5 bytes, but got 4".
  static ClusterError edge_count_size(std::uint64_t got) { return {Kind::EdgeCountSize, {got}}; }
  // Here `got` is the type value received, not a size, although the signature matches the factory
  // above.
  static ClusterError edge_count_type(std::uint64_t got) { return {Kind::EdgeCountType, {got}}; }
  static ClusterError invalid_ready_response() { return ClusterError(Kind::InvalidReadyResponse); }
  static ClusterError local_feature() { return ClusterError(Kind::LocalFeature); }
  static ClusterError remote_failure() { return ClusterError(Kind::RemoteFailure); }
  // Work that had a part on a failed connection, with the connection's failure as the cause.
  static ClusterError network_cancel(Error cause) {
    // The empty braces stand for the message values, of which this kind has none; they keep the
    // cause in the third position.
    return {Kind::NetworkCancel, {}, std::move(cause)};
  }
  // Built like `network_cancel`, but the kind differs, so a caller can tell a change of leader
  // from a lost connection.
  static ClusterError leadership_cancel(Error cause) {
    return {Kind::LeadershipCancel, {}, std::move(cause)};
  }
  static ClusterError not_leading() { return ClusterError(Kind::NotLeading); }
  static ClusterError unconvertible_input() { return ClusterError(Kind::UnconvertibleInput); }
  static ClusterError duplicate_incoming_edge() {
    return ClusterError(Kind::DuplicateIncomingEdge);
  }
  static ClusterError ready_twice() { return ClusterError(Kind::ReadyTwice); }
  static ClusterError node_disappeared() { return ClusterError(Kind::NodeDisappeared); }
  static ClusterError commands_not_enqueued() { return ClusterError(Kind::CommandsNotEnqueued); }
  static ClusterError begin_twice() { return ClusterError(Kind::BeginTwice); }
  static ClusterError edge_of_another_task() { return ClusterError(Kind::EdgeOfAnotherTask); }
  static ClusterError revoke_active() { return ClusterError(Kind::RevokeActive); }
  static ClusterError revoke_twice() { return ClusterError(Kind::RevokeTwice); }
  static ClusterError missing_active_edge() { return ClusterError(Kind::MissingActiveEdge); }
  // Concerns an edge outside the backpressure state when its readiness event arrives, whereas
  // `ready_twice` concerns an edge already marked ready.
  static ClusterError ready_not_waiting() { return ClusterError(Kind::ReadyNotWaiting); }
  static ClusterError output_vertex_gone() { return ClusterError(Kind::OutputVertexGone); }
  static ClusterError unsendable_partition() { return ClusterError(Kind::UnsendablePartition); }
  static ClusterError unsendable_index() { return ClusterError(Kind::UnsendableIndex); }
  static ClusterError self_address_unknown() { return ClusterError(Kind::SelfAddressUnknown); }
  static ClusterError unexpected_binary() { return ClusterError(Kind::UnexpectedBinary); }
  static ClusterError partition_files_missing() {
    return ClusterError(Kind::PartitionFilesMissing);
  }
  // Serves kinds chosen at run time and the last four, which have no factory of their own. It
  // passes neither values nor a cause, so it suits kinds whose message has no placeholder:
  // `of(Kind::TimedOut)` equals `timed_out()`, while EdgeCountSize needs `edge_count_size`.
  static ClusterError of(Kind kind) { return ClusterError(kind); }

 private:
  // Being explicit, it cannot serve a braced return, which is why factories without values spell
  // out `ClusterError(Kind::...)`. Those with values or a cause return braces and use the
  // constructors inherited below.
  explicit ClusterError(Kind k) : TableError(k) {}
  // Lets the base use the private constructor above.
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::cluster
