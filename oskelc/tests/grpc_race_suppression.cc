// The gRPC, Abseil and OpenSSL libraries the system ships are not built for ThreadSanitizer: their
// threads hand work to one another through atomics and locks of their own, which it does not see,
// so a buffer gRPC fills on its thread and the exporter frees on another looks like a data race
// to it. In the test programs that export over gRPC, races with a frame inside those libraries are
// not reported; races between the engine's own threads still are, and still fail the program.
// One more is gRPC's alone but shows no frame of it: its event engine's thread copies a string
// that gRPC made on the exporter's thread, through the library's string assignment, and the
// stack of that copy ends there (the C++ library is built without frame pointers) while the
// exporter's is no longer in the history. So in these programs a race with a frame in that
// string assignment is not reported either.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "race:std::__cxx11::basic_string*::_M_assign(\n";
}
