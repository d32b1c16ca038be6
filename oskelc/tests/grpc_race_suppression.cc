// The gRPC, Abseil and OpenSSL libraries the system ships are not built for ThreadSanitizer: their
// threads hand work to one another through atomics and locks of their own, which it does not see,
// so a buffer gRPC fills on its thread and the exporter frees on another looks like a data race
// to it. In the test programs that export over gRPC, races with a frame inside those libraries are
// not reported; races between the engine's own threads still are, and still fail the program.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n";
}
