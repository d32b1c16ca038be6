// The network metrics: 23 rows in catalogue order, 21 counters and the two connection gauges,
// descriptions listed without their surrounding white space but with their inner line breaks,
// one process-wide set counted from every thread.

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "oskel/net/metrics.h"

namespace oskel::net {
namespace {

// Rows are compared by position as well as by name, because the tests here turn a NetMetric into a
// row index with a plain cast. Moving a row without moving its enumerator would make such a lookup
// read another metric.
TEST(NetworkMetricsTest, ListsTwentyThreeRowsInCatalogueOrder) {
  const auto rows = net_metric_descriptors();
  // This has to stop the test on a mismatch: the loop below runs to rows.size() and indexes names
  // with the same i, so a 24th row would read past the end of the array.
  ASSERT_EQ(rows.size(), 23u);
  const std::string_view names[] = {"NET_INCOMING_SOCKET_NOT_ACCEPTED",
                                    "NET_INCOMING_SOCKET_ACCEPTED",
                                    "NET_INCOMING_NOT_ESTABLISHED_INVALID_KEY",
                                    "NET_INCOMING_NOT_ESTABLISHED_UNKNOWN_PROTOCOL",
                                    "NET_INCOMING_NOT_ESTABLISHED_ERR",
                                    "NET_INCOMING_NOT_ESTABLISHED_VERSION",
                                    "NET_INCOMING_ESTABLISHED",
                                    "NET_INCOMING_COMPLETED",
                                    "NET_INCOMING_COMPLETED_ERR",
                                    "NET_BYTES_SENT",
                                    "NET_BYTES_RECEIVED",
                                    "NET_SERVICE_RESTART_ERR",
                                    "NET_SERVICE_RESTART_PANIC",
                                    "NET_TASK_ERR",
                                    "NET_TASK_PANIC",
                                    "NET_SEND_TIMEOUT",
                                    "NET_SEND_ERR",
                                    "NET_RECV_TIMEOUT",
                                    "NET_RECV_ERR",
                                    "NET_ACTIVE_INBOUND_TRANSPORT_CONNECTIONS",
                                    "NET_ACTIVE_OUTBOUND_TRANSPORT_CONNECTIONS",
                                    "NET_WS_POISON_SEND",
                                    "NET_WS_POISON_RECV"};
  // The two kinds are tallied separately, and 21 + 2 = 23 then shows that no row has some other
  // kind.
  int counters = 0, gauges = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, names[i]) << i;
    if (rows[i].kind == runtime::MetricKind::kCounter) ++counters;
    if (rows[i].kind == runtime::MetricKind::kGauge) {
      ++gauges;
      // Together with the count of two, this pins the gauges to indexes 19 and 20, the two names
      // in the table that have this prefix.
      EXPECT_TRUE(rows[i].name.starts_with("NET_ACTIVE_")) << rows[i].name;
    }
  }
  EXPECT_EQ(counters, 21);
  EXPECT_EQ(gauges, 2);
  // The positions the code counts by name the same rows.
  EXPECT_EQ(rows[static_cast<std::size_t>(NetMetric::kWsPoisonRecv)].name, "NET_WS_POISON_RECV");
  // An enumerator from the middle, index 17, complements the last one, index 22. One inserted or
  // dropped earlier in the enum would shift both.
  EXPECT_EQ(rows[static_cast<std::size_t>(NetMetric::kRecvTimeout)].name, "NET_RECV_TIMEOUT");
}

TEST(NetworkMetricsTest, DescriptionsAreTrimmedAndKeepTheirInnerLineBreaks) {
  const auto rows = net_metric_descriptors();
  struct Case {
    NetMetric metric;
    std::string_view description;
  };
  // The sample mixes one-line texts with texts that span several source lines. In the latter the
  // line breaks and the four spaces after them are part of the expected value, so re-indenting a
  // description changes it.
  const Case cases[] = {
      {NetMetric::kIncomingSocketNotAccepted, "A connection was not accepted."},
      {NetMetric::kIncomingNotEstablishedInvalidKey,
       "A connection was not established because the authentication key was invalid."},
      {NetMetric::kIncomingNotEstablishedErr,
       "A connection was accepted, but could not be properly established."},
      {NetMetric::kBytesSent,
       "The total number of bytes sent on all connections.\n\n    Note that this value only "
       "accounts for Oskel's messages, it doesn't include bytes\n    the underlying transport "
       "protocol adds."},
      {NetMetric::kBytesReceived,
       "The total number of bytes received on all connections.\n\n    Note that this value only "
       "accounts for Oskel's messages, it doesn't include bytes\n    the underlying transport "
       "protocol adds."},
      {NetMetric::kServiceRestartPanic,
       "An internal network service failed with a panic, and was restarted."},
      {NetMetric::kActiveInboundTransportConnections,
       "The number of clients currently connected to this server. Note that this counts the "
       "underlying\n    transport connections, which may not be fully authenticated or "
       "established."},
      {NetMetric::kActiveOutboundTransportConnections,
       "The number of servers that this client is currently connected to. Note that this counts "
       "the underlying\n    transport connections, which may not be fully authenticated or "
       "established."},
      {NetMetric::kWsPoisonSend,
       "A websocket worker's sender was poisoned due to remote hang up or failure."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows[static_cast<std::size_t>(c.metric)].description, c.description);
  }
  // The sample above checks exact wording; this loop holds each row to the general form, including
  // rows the sample leaves out.
  for (const auto& row : rows) {
    // An empty description must end the test here, since front() and back() on an empty
    // string_view are undefined.
    ASSERT_FALSE(row.description.empty());
    EXPECT_NE(row.description.front(), ' ') << row.name;
    EXPECT_NE(row.description.back(), '\n') << row.name;
    EXPECT_EQ(row.description.back(), '.') << row.name;
  }
}

TEST(NetworkMetricsTest, CountsFromManyThreadsAddUpExactly) {
  // The counters belong to the whole process and other tests may already have moved them, so the
  // checks work on differences from these starting values.
  const std::uint64_t before = metric_value(NetMetric::kBytesSent);
  const std::uint64_t gauge_before = metric_value(NetMetric::kActiveInboundTransportConnections);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads add 3 ten thousand times each to the same counter, 240,000 in all. An
    // increment that was not atomic could lose updates and leave the total short.
    threads.emplace_back([] {
      for (int i = 0; i < 10'000; ++i) count(NetMetric::kBytesSent, 3);
    });
  }
  // Joining first makes each thread's additions visible to the reads below; reading earlier could
  // see a partial sum.
  for (auto& t : threads) t.join();
  // Equality holds as long as nothing else in the process sends bytes between the two readings.
  EXPECT_EQ(metric_value(NetMetric::kBytesSent) - before, 8u * 10'000u * 3u);
  const auto rows = net_metric_descriptors();
  // The rows are fetched again after the joins, which checks that the listing reports the live
  // counter and not just its name and text.
  EXPECT_GE(rows[static_cast<std::size_t>(NetMetric::kBytesSent)].value, before + 240'000u);
  // Nothing in the transport moves the connection gauges.
  EXPECT_EQ(metric_value(NetMetric::kActiveInboundTransportConnections), gauge_before);
}

}  // namespace
}  // namespace oskel::net
