// gRPC's TLS handshaker, when a handshake fails while its channel is torn down, now and then leaves
// that handshake's OpenSSL objects behind (a fault of the gRPC release the system ships; the
// leak's stack ends inside OpenSSL, which is built without frame pointers). The tests that export
// over gRPC to receivers refusing TLS would otherwise fail at random on the leak check at exit, so
// in these test programs allocations made inside OpenSSL are not reported as leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
