// A write transaction holds the writer lock of every tick it has touched until it ends: one lock
// per tick, however many ticks its records span (nothing bounds them), and the writer changes how
// it writes only at 120 open ticks, so holding a hundred locks and more is the engine's ordinary
// path, not a test's artefact. ThreadSanitizer's lock-order detector follows at most 64 locks
// held by one thread and stops the program on an internal check at the 65th. Below that, it
// reports the ticks' locks taken in one order by one transaction and in another by a later one as
// a possible deadlock; but all of them are taken by the store's one writer, under its write lock
// (a semaphore, which the detector does not follow), so no two threads hold them at the same
// time. So the programs whose tests take that path, and the utility the suite runs, link this
// definition and run without that detector. Data races are still reported and still fail them;
// the other programs keep the detector.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif
