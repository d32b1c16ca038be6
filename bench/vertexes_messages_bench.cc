// The "vertexes" channel's answer to a follower as the remote count benchmark sends it: the
// reduction's vertex and five partition reads of one query. Times its reading on the follower
// and its writing on the leader, per message and per vertex, on one core:
//
//   taskset -c 5 build/release/bench/vertexes_messages_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"

namespace oskel::cluster::vertexes {
namespace {

// Runs one fixed JSON message through the parser and the encoder and reports bytes and vertexes
// per second for each. The literal is the only input: the read benchmark parses it anew in each
// pass, while the write benchmark parses it once through parsed_response() and then encodes that
// value repeatedly. Its adjacent raw pieces join with nothing between them and break in the middle
// of keys and numbers, so a space or newline added inside a piece becomes part of the message. The
// write benchmark compares its output with this text byte for byte, so key order, spacing and each
// digit of the long ids matter.
constexpr std::string_view kResponse =
    R"({"vertexes":[{"job_id":231806232369571090108843142339492395958,"diagnostic_ctxt":{"trace)"
    R"(_id":0,"span_parent":17961126015296649262,"span_id":9917920584410084648,"sampled":true},)"
    R"("fixed_now":639334446365983992,"input":{"Port":{"id":52945486886154109870209947601762618)"
    R"(746,"merge":"Unordered","channel_capacity":64,"segment_count":64,"propagated_cols":1}},")"
    R"(blocks":[{"Reducer":{"reductions":[{"arguments":[{"Variable":{"Column":0}}],"operation":)"
    R"("Sum"}]}},{"Transform":{"columns":[{"Call":[{"ByName":"coalesce"},[{"Variable":{"Column")"
    R"(:0}},{"Constant":{"Num":"0"}}]]}]}}],"output":{"address":"ws://127.18.100.116:46578","in)"
    R"(stance_id":179589480163636057382120110969239409296,"port_id":121873808258405687139593961)"
    R"(094005586547,"segment":0,"channel_capacity":null},"requirements":["remote","sched_class_)"
    R"(0","v2"]},{"job_id":231806232369571090108843142339492395958,"diagnostic_ctxt":{"trace_id)"
    R"(":0,"span_parent":17961126015296649262,"span_id":17815855016762705667,"sampled":true},"f)"
    R"(ixed_now":639334446365983992,"input":{"ReadPartition":{"producer":{"source_id":"stream",)"
    R"("sparse_accessors":[],"condition":{"expr":null,"eval_requirements":"None"},"projection":)"
    R"({"exprs":[],"eval_requirements":"None"},"direction":null,"range":["Unbounded","Unbounded)"
    R"("],"args":[]},"data":{"range":{"start":5534023222112865484800000000,"end":11068046444225)"
    R"(730969600000000},"files":[{"id":21801245483868510957726179032602966367,"byte_range":{"st)"
    R"(art":0,"end":501239},"id_range":null}]}}},"blocks":[{"Reducer":{"reductions":[{"argument)"
    R"(s":[{"Constant":{"Bool":true}}],"operation":"Count"}]}},{"Memoize":{"propagated_cols":1,)"
    R"("computation_key":"[p{stream,(),[],(),()..()},r{[Count[true]]}]"}}],"output":{"address":)"
    R"("ws://127.18.100.116:46578","instance_id":156056105105245085257383032334905606375,"port_)"
    R"(id":52945486886154109870209947601762618746,"segment":0,"channel_capacity":1},"requiremen)"
    R"(ts":["remote","sched_class_1","v2"]},{"job_id":231806232369571090108843142339492395958,")"
    R"(diagnostic_ctxt":{"trace_id":0,"span_parent":17961126015296649262,"span_id":386771017765)"
    R"(6247150,"sampled":true},"fixed_now":639334446365983992,"input":{"ReadPartition":{"produc)"
    R"(er":{"source_id":"stream","sparse_accessors":[],"condition":{"expr":null,"eval_requireme)"
    R"(nts":"None"},"projection":{"exprs":[],"eval_requirements":"None"},"direction":null,"rang)"
    R"(e":["Unbounded","Unbounded"],"args":[]},"data":{"range":{"start":11068046444225730969600)"
    R"(000000,"end":16602069666338596454400000000},"files":[{"id":20012631151830463804737987547)"
    R"(8687786763,"byte_range":{"start":0,"end":502349},"id_range":null}]}}},"blocks":[{"Reduce)"
    R"(r":{"reductions":[{"arguments":[{"Constant":{"Bool":true}}],"operation":"Count"}]}},{"Me)"
    R"(moize":{"propagated_cols":1,"computation_key":"[p{stream,(),[],(),()..()},r{[Count[true])"
    R"(]}]"}}],"output":{"address":"ws://127.18.100.116:46578","instance_id":156056105105245085)"
    R"(257383032334905606375,"port_id":52945486886154109870209947601762618746,"segment":1,"chan)"
    R"(nel_capacity":1},"requirements":["remote","sched_class_1","v2"]},{"job_id":2318062323695)"
    R"(71090108843142339492395958,"diagnostic_ctxt":{"trace_id":0,"span_parent":179611260152966)"
    R"(49262,"span_id":13272754055771770528,"sampled":true},"fixed_now":639334446365983992,"inp)"
    R"(ut":{"ReadPartition":{"producer":{"source_id":"stream","sparse_accessors":[],"condition")"
    R"(:{"expr":null,"eval_requirements":"None"},"projection":{"exprs":[],"eval_requirements":")"
    R"(None"},"direction":null,"range":["Unbounded","Unbounded"],"args":[]},"data":{"range":{"s)"
    R"(tart":16602069666338596454400000000,"end":22136092888451461939200000000},"files":[{"id":)"
    R"(96340076984681002395384117987854340742,"byte_range":{"start":0,"end":504349},"id_range":)"
    R"(null}]}}},"blocks":[{"Reducer":{"reductions":[{"arguments":[{"Constant":{"Bool":true}}],)"
    R"("operation":"Count"}]}},{"Memoize":{"propagated_cols":1,"computation_key":"[p{stream,(),)"
    R"([],(),()..()},r{[Count[true]]}]"}}],"output":{"address":"ws://127.18.100.116:46578","ins)"
    R"(tance_id":156056105105245085257383032334905606375,"port_id":5294548688615410987020994760)"
    R"(1762618746,"segment":2,"channel_capacity":1},"requirements":["remote","sched_class_1","v)"
    R"(2"]},{"job_id":231806232369571090108843142339492395958,"diagnostic_ctxt":{"trace_id":0,")"
    R"(span_parent":17961126015296649262,"span_id":229485276919779770,"sampled":true},"fixed_no)"
    R"(w":639334446365983992,"input":{"ReadPartition":{"producer":{"source_id":"stream","sparse)"
    R"(_accessors":[],"condition":{"expr":null,"eval_requirements":"None"},"projection":{"exprs)"
    R"(":[],"eval_requirements":"None"},"direction":null,"range":["Unbounded","Unbounded"],"arg)"
    R"(s":[]},"data":{"range":{"start":22136092888451461939200000000,"end":27670116110564327424)"
    R"(000000000},"files":[{"id":50842010578075837727406349424422168098,"byte_range":{"start":0)"
    R"(,"end":506349},"id_range":null}]}}},"blocks":[{"Reducer":{"reductions":[{"arguments":[{")"
    R"(Constant":{"Bool":true}}],"operation":"Count"}]}},{"Memoize":{"propagated_cols":1,"compu)"
    R"(tation_key":"[p{stream,(),[],(),()..()},r{[Count[true]]}]"}}],"output":{"address":"ws://)"
    R"(127.18.100.116:46578","instance_id":156056105105245085257383032334905606375,"port_id":52)"
    R"(945486886154109870209947601762618746,"segment":3,"channel_capacity":1},"requirements":[")"
    R"(remote","sched_class_1","v2"]},{"job_id":231806232369571090108843142339492395958,"diagno)"
    R"(stic_ctxt":{"trace_id":0,"span_parent":17961126015296649262,"span_id":665084241033060465)"
    R"(,"sampled":true},"fixed_now":639334446365983992,"input":{"ReadPartition":{"producer":{"s)"
    R"(ource_id":"stream","sparse_accessors":[],"condition":{"expr":null,"eval_requirements":"N)"
    R"(one"},"projection":{"exprs":[],"eval_requirements":"None"},"direction":null,"range":["Un)"
    R"(bounded","Unbounded"],"args":[]},"data":{"range":{"start":27670116110564327424000000000,)"
    R"("end":33204139332677192908800000000},"files":[{"id":496220479136749059415718943645771701)"
    R"(05,"byte_range":{"start":0,"end":506349},"id_range":null}]}}},"blocks":[{"Reducer":{"red)"
    R"(uctions":[{"arguments":[{"Constant":{"Bool":true}}],"operation":"Count"}]}},{"Memoize":{)"
    R"("propagated_cols":1,"computation_key":"[p{stream,(),[],(),()..()},r{[Count[true]]}]"}}],)"
    R"("output":{"address":"ws://127.18.100.116:46578","instance_id":15605610510524508525738303)"
    R"(2334905606375,"port_id":52945486886154109870209947601762618746,"segment":4,"channel_capa)"
    R"(city":1},"requirements":["remote","sched_class_1","v2"]}],"inactive_jobs":[]})";

// Gives the write benchmark its input. It has no benchmark state to report an error through, so a
// message that does not parse ends the whole process, including benchmarks still waiting to run.
// kResponse has static storage, so the text outlives the returned value.
ReceiveVertexesResponse parsed_response() {
  auto r = parse_receive_vertexes_response(kResponse);
  if (!r) std::abort();
  // The dereferenced result is an lvalue, so a plain return of it would copy the vertexes; the
  // move hands over the contents of the local that is about to go away.
  return std::move(*r);
}

// Each pass builds a whole response from the text and destroys it at the end of the loop body, so
// the reported time covers freeing the parsed vertexes as well as reading them.
void BM_ParseResponse(benchmark::State& state) {
  std::size_t vertexes = 0;
  for (auto _ : state) {
    auto r = parse_receive_vertexes_response(kResponse);
    // The check comes before the first use of the value, since dereferencing a failed result is
    // not allowed. SkipWithError only marks the run as failed and does not leave a range-based
    // loop, hence the break after it.
    if (!r) {
      state.SkipWithError("parse failed");
      break;
    }
    // Summed from what the parser returned, not from a constant: the message holds six vertexes,
    // so 1000 passes give 6000.
    vertexes += r->vertexes.size();
    // Makes the result count as used, so the optimizer cannot drop parsing work whose outcome
    // nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  // Set after the loop, when the number of passes is known. Both totals cover the whole run, and
  // the library divides them by the elapsed time to print rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kResponse.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(vertexes));
}

// The parse and the comparison stand ahead of the loop and so stay out of the timing. One
// comparison is enough, because every pass encodes the same const response.
void BM_EncodeResponse(benchmark::State& state) {
  const ReceiveVertexesResponse response = parsed_response();
  // The same bytes as were read: the benchmark measures the message that travels.
  if (encode_receive_vertexes_response(response) != kResponse) {
    state.SkipWithError("the written message differs from the read one");
    // Leaves before the loop, so a mismatch yields an error in the report and no figures for a
    // different message.
    return;
  }
  for (auto _ : state) {
    // The string is created inside the loop, so allocating, growing and freeing the output buffer
    // are part of the measured cost, as no buffer is carried from one pass to the next.
    std::string text = encode_receive_vertexes_response(response);
    benchmark::DoNotOptimize(text);
  }
  // The input's length can stand for the output's because the comparison above found the two texts
  // equal; without that check this rate could be wrong.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kResponse.size()));
  // The response never changes, so a product replaces the running sum of the read benchmark: six
  // vertexes times the passes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * response.vertexes.size()));
}

// Registration happens during static initialization, before main runs; a benchmark function
// without such a line would compile but never be run.
BENCHMARK(BM_ParseResponse);
BENCHMARK(BM_EncodeResponse);

}  // namespace
}  // namespace oskel::cluster::vertexes

// Expands to the definition of main, so it has to stand outside both namespaces. That main also
// reads the library's flags: --benchmark_filter=Parse, for example, runs the read benchmark alone.
BENCHMARK_MAIN();
