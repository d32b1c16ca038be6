/* A host written in C: loads liboskelc.so with dlopen and checks the result frame, the last
 * result and thread-bound handles through the exported functions alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oskel.h"

typedef OskelResult (*last_result_fn)(uint8_t*, size_t, size_t*, OskelResult*);
typedef OskelResult (*void_fn)(void);
typedef OskelResult (*alloc_fn)(OskelThreadBound**);
typedef OskelResult (*bound_fn)(OskelThreadBound*);

static last_result_fn last_result;
static void_fn test_ok, test_error, test_panic;
static alloc_fn alloc_bound;
static bound_fn access_bound, drop_bound;

static int passed, failed;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      passed++;                                                                \
    } else {                                                                   \
      failed++;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static void* load(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return f;
}

/* Reads the last result with a large buffer; returns the message length. */
static size_t read_last(char* buf, size_t cap, OskelResult* stored) {
  size_t len = 12345;
  OskelResult r = last_result((uint8_t*)buf, cap, &len, stored);
  CHECK(OSKEL_RESULT_KIND(r) == OSKEL_OK);
  CHECK(OSKEL_RESULT_ID(r) == 0);
  return len;
}

static void* fresh_thread_reads_empty(void* arg) {
  (void)arg;
  char buf[64];
  OskelResult stored = 99;
  size_t len = read_last(buf, sizeof buf, &stored);
  CHECK(stored == 0);
  CHECK(len == 0);
  return NULL;
}

static void* other_thread_errors(void* arg) {
  (void)arg;
  OskelResult r = test_error();
  CHECK(OSKEL_RESULT_KIND(r) == OSKEL_INTERNAL_ERROR);
  return NULL;
}

static void run_in_thread(void* (*fn)(void*)) {
  pthread_t t;
  pthread_create(&t, NULL, fn, NULL);
  pthread_join(t, NULL);
}

static void test_results(void) {
  char buf[256];
  OskelResult stored;

  run_in_thread(fresh_thread_reads_empty);

  /* Success: kind Ok, id 0, no message. */
  OskelResult r = test_ok();
  CHECK(r == 0);
  CHECK(read_last(buf, sizeof buf, &stored) == 0);
  CHECK(stored == 0);

  /* An internal error with its exact message. */
  OskelResult e1 = test_error();
  CHECK(OSKEL_RESULT_KIND(e1) == OSKEL_INTERNAL_ERROR);
  memset(buf, 'x', sizeof buf);
  size_t len = read_last(buf, sizeof buf, &stored);
  CHECK(stored == e1);
  CHECK(len == 14);
  CHECK(memcmp(buf, "A test error.\n", 14) == 0);
  CHECK(buf[14] == 'x'); /* no NUL added */

  /* Successes take no ids; consecutive errors take consecutive ids. */
  test_ok();
  OskelResult e2 = test_error();
  CHECK(OSKEL_RESULT_ID(e2) == OSKEL_RESULT_ID(e1) + 1);

  /* A buffer one byte short: BufferTooSmall with a fresh id, length and result written, buffer
   * untouched; the stored result survives, so a second call with the right size succeeds. */
  memset(buf, 'x', sizeof buf);
  len = 0;
  stored = 0;
  OskelResult small = last_result((uint8_t*)buf, 13, &len, &stored);
  CHECK(OSKEL_RESULT_KIND(small) == OSKEL_BUFFER_TOO_SMALL);
  CHECK(OSKEL_RESULT_ID(small) != OSKEL_RESULT_ID(e2));
  CHECK(len == 14);
  CHECK(stored == e2);
  CHECK(buf[0] == 'x');
  r = last_result((uint8_t*)buf, 14, &len, &stored);
  CHECK(r == 0);
  CHECK(len == 14 && memcmp(buf, "A test error.\n", 14) == 0);
  CHECK(stored == e2);

  /* A panic comes back as a result with its message. */
  OskelResult p = test_panic();
  CHECK(OSKEL_RESULT_KIND(p) == OSKEL_PANIC);
  len = read_last(buf, sizeof buf, &stored);
  CHECK(stored == p);
  const char* pm = "internal panic with 'Explicitly panicking'";
  CHECK(len == strlen(pm) && memcmp(buf, pm, len) == 0);

  /* Results of one thread are invisible to another. */
  test_error();
  OskelResult before;
  read_last(buf, sizeof buf, &before);
  run_in_thread(other_thread_errors);
  OskelResult after;
  read_last(buf, sizeof buf, &after);
  CHECK(before == after);

  /* Null arguments, in signature order; each replaces the stored result. */
  size_t dummy_len;
  OskelResult dummy_res;
  OskelResult n1 = last_result(NULL, 0, &dummy_len, &dummy_res);
  CHECK(OSKEL_RESULT_KIND(n1) == OSKEL_ARGUMENT_NULL);
  len = read_last(buf, sizeof buf, &stored);
  CHECK(stored == n1);
  CHECK(len == strlen("argument `message_buf` was null.\n") &&
        memcmp(buf, "argument `message_buf` was null.\n", len) == 0);
  OskelResult n2 = last_result((uint8_t*)buf, 0, NULL, NULL);
  CHECK(OSKEL_RESULT_KIND(n2) == OSKEL_ARGUMENT_NULL);
  len = read_last(buf, sizeof buf, &stored);
  CHECK(len > 0 && memcmp(buf, "argument `actual_message_len` was null.\n", len) == 0);
  OskelResult n3 = last_result((uint8_t*)buf, 0, &dummy_len, NULL);
  CHECK(OSKEL_RESULT_KIND(n3) == OSKEL_ARGUMENT_NULL);
  len = read_last(buf, sizeof buf, &stored);
  CHECK(len > 0 && memcmp(buf, "argument `result` was null.\n", len) == 0);
}

/* Every kind of error takes the next id from one process-wide counter, whoever creates it (a
 * framed body, a panic, the frame's null check, oskel_last_result itself); successes take none. */
static void test_ids_across_kinds(void) {
  char buf[128];
  size_t len = 0;
  OskelResult stored = 0;
  OskelResult a = alloc_bound(NULL);
  CHECK(OSKEL_RESULT_KIND(test_ok()) == OSKEL_OK);
  OskelResult b = test_error();
  OskelResult c = test_panic();
  OskelResult d = last_result((uint8_t*)buf, 0, &len, &stored);
  OskelResult e = last_result(NULL, sizeof buf, &len, &stored);
  CHECK(OSKEL_RESULT_KIND(a) == OSKEL_ARGUMENT_NULL);
  CHECK(OSKEL_RESULT_KIND(b) == OSKEL_INTERNAL_ERROR);
  CHECK(OSKEL_RESULT_KIND(c) == OSKEL_PANIC);
  CHECK(OSKEL_RESULT_KIND(d) == OSKEL_BUFFER_TOO_SMALL);
  CHECK(OSKEL_RESULT_KIND(e) == OSKEL_ARGUMENT_NULL);
  CHECK(OSKEL_RESULT_ID(b) == OSKEL_RESULT_ID(a) + 1);
  CHECK(OSKEL_RESULT_ID(c) == OSKEL_RESULT_ID(b) + 1);
  CHECK(OSKEL_RESULT_ID(d) == OSKEL_RESULT_ID(c) + 1);
  CHECK(OSKEL_RESULT_ID(e) == OSKEL_RESULT_ID(d) + 1);
  /* The BufferTooSmall reported the stored panic and its full message length. */
  CHECK(stored == c);
  CHECK(len == strlen("internal panic with 'Explicitly panicking'"));
}

/* The null checks of oskel_last_result: the first null argument in signature order is named,
 * whatever the stored result was (also a success without message), and replaces it; the next
 * framed call replaces it again. */
static void test_last_result_null_order(void) {
  static const struct {
    int buf_null, len_null, res_null;
    const char* message;
  } cases[] = {
      {1, 1, 1, "argument `message_buf` was null.\n"},
      {1, 0, 0, "argument `message_buf` was null.\n"},
      {0, 1, 1, "argument `actual_message_len` was null.\n"},
      {0, 1, 0, "argument `actual_message_len` was null.\n"},
      {0, 0, 1, "argument `result` was null.\n"},
  };
  char buf[128];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    size_t len = 0;
    OskelResult res = 0;
    CHECK(test_ok() == 0);
    OskelResult n = last_result(cases[i].buf_null ? NULL : (uint8_t*)buf, sizeof buf,
                                cases[i].len_null ? NULL : &len, cases[i].res_null ? NULL : &res);
    CHECK(OSKEL_RESULT_KIND(n) == OSKEL_ARGUMENT_NULL);
    CHECK(OSKEL_RESULT_ID(n) != 0);
    OskelResult stored = 0;
    len = read_last(buf, sizeof buf, &stored);
    CHECK(stored == n);
    CHECK(len == strlen(cases[i].message) && memcmp(buf, cases[i].message, len) == 0);
  }
  CHECK(test_ok() == 0);
  OskelResult stored = 1;
  CHECK(read_last(buf, sizeof buf, &stored) == 0);
  CHECK(stored == 0);
}

/* A thread that starts after this one recorded an error sees nothing of it. */
static void test_results_per_thread(void) {
  char buf[64];
  OskelResult e = test_error();
  run_in_thread(fresh_thread_reads_empty);
  OskelResult stored = 0;
  CHECK(read_last(buf, sizeof buf, &stored) == 14);
  CHECK(stored == e);
}

/* Threads calling at the same time: each sees exactly its own latest result, and no two error
 * results anywhere share an id. */
enum { kStressThreads = 4, kStressCalls = 300 };
static uint32_t g_stress_ids[kStressThreads][kStressCalls];
static int g_stress_mismatches;

static void* stress_thread(void* arg) {
  uint32_t* ids = (uint32_t*)arg;
  const char* panic_msg = "internal panic with 'Explicitly panicking'";
  char buf[64];
  for (int i = 0; i < kStressCalls; i++) {
    int panics = i % 3 == 2;
    OskelResult r = panics ? test_panic() : test_error();
    ids[i] = OSKEL_RESULT_ID(r);
    if (i % 5 == 0) test_ok(); /* successes in between take no id and leave Ok behind */
    size_t len = 0;
    OskelResult stored = 0;
    OskelResult got = last_result((uint8_t*)buf, sizeof buf, &len, &stored);
    const char* want = panics ? panic_msg : "A test error.\n";
    int ok = got == 0 &&
             (i % 5 == 0 ? stored == 0 && len == 0
                         : stored == r && len == strlen(want) && memcmp(buf, want, len) == 0);
    if (!ok) __atomic_add_fetch(&g_stress_mismatches, 1, __ATOMIC_SEQ_CST);
  }
  return NULL;
}

static int compare_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

static void test_concurrent_results(void) {
  pthread_t threads[kStressThreads];
  for (int t = 0; t < kStressThreads; t++) {
    pthread_create(&threads[t], NULL, stress_thread, g_stress_ids[t]);
  }
  for (int t = 0; t < kStressThreads; t++) pthread_join(threads[t], NULL);
  CHECK(g_stress_mismatches == 0);
  /* Within one thread ids increase; across all threads they are distinct. */
  int increasing = 1;
  for (int t = 0; t < kStressThreads; t++) {
    for (int i = 1; i < kStressCalls; i++)
      increasing &= g_stress_ids[t][i] > g_stress_ids[t][i - 1];
  }
  CHECK(increasing);
  uint32_t* all = &g_stress_ids[0][0];
  qsort(all, kStressThreads * kStressCalls, sizeof *all, compare_u32);
  int distinct = 1;
  for (int i = 1; i < kStressThreads * kStressCalls; i++) distinct &= all[i] != all[i - 1];
  CHECK(distinct);
}

static void test_thread_bound_same_thread(void) {
  char buf[128];
  OskelResult stored;
  OskelThreadBound* tb = NULL;
  CHECK(alloc_bound(&tb) == 0);
  CHECK(tb != NULL);
  CHECK(access_bound(tb) == 0);
  CHECK(access_bound(tb) == 0);
  CHECK(drop_bound(tb) == 0);

  OskelResult n = alloc_bound(NULL);
  CHECK(OSKEL_RESULT_KIND(n) == OSKEL_ARGUMENT_NULL);
  size_t len = read_last(buf, sizeof buf, &stored);
  CHECK(len == strlen("argument `thread_bound` was null.\n") &&
        memcmp(buf, "argument `thread_bound` was null.\n", len) == 0);
  CHECK(OSKEL_RESULT_KIND(access_bound(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(OSKEL_RESULT_KIND(drop_bound(NULL)) == OSKEL_ARGUMENT_NULL);
}

/* A host that cleans up per-thread state in its own thread-specific-data destructor may still
 * call exports there, after the library's per-thread state has been released. */
static pthread_key_t g_late_key;
static OskelResult g_late_error, g_late_stored;
static size_t g_late_len;
static char g_late_buf[64];

static void late_destructor(void* arg) {
  (void)arg;
  g_late_error = test_error();
  g_late_stored = 0;
  g_late_len = 0;
  last_result((uint8_t*)g_late_buf, sizeof g_late_buf, &g_late_len, &g_late_stored);
}

static void* thread_with_late_caller(void* arg) {
  (void)arg;
  test_error();
  pthread_setspecific(g_late_key, (void*)1);
  return NULL;
}

static void test_exports_while_thread_ends(void) {
  /* Created after the library's first use, so this destructor runs after the library's own. */
  CHECK(pthread_key_create(&g_late_key, late_destructor) == 0);
  run_in_thread(thread_with_late_caller);
  CHECK(OSKEL_RESULT_KIND(g_late_error) == OSKEL_INTERNAL_ERROR);
  CHECK(g_late_stored == g_late_error);
  CHECK(g_late_len == 14 && memcmp(g_late_buf, "A test error.\n", 14) == 0);
  pthread_key_delete(g_late_key);
}

static OskelThreadBound* g_foreign;
static void* access_foreign(void* arg) {
  (void)arg;
  access_bound(g_foreign);
  return NULL;
}
static void* drop_foreign(void* arg) {
  (void)arg;
  drop_bound(g_foreign);
  return NULL;
}

static void clean_up_handler(void) {
  static const char text[] = "clean-up ran\n";
  ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
  (void)n;
}

/* In a child process: bind a handle to the main thread and use it from another thread. The child
 * must print the message on standard output and end with code 7 before the thread returns. */
static void check_foreign_use(void* (*fn)(void*)) {
  int fds[2];
  if (pipe(fds) != 0) {
    failed++;
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    if (alloc_bound(&g_foreign) != 0) _exit(50);
    /* The process must end at once: neither exit handlers nor stdio flushing may run. */
    atexit(clean_up_handler);
    printf("buffered output");
    pthread_t t;
    pthread_create(&t, NULL, fn, NULL);
    pthread_join(t, NULL);
    _exit(51); /* reached only if the foreign use was allowed */
  }
  close(fds[1]);
  char out[256];
  size_t got = 0;
  ssize_t n;
  while ((n = read(fds[0], out + got, sizeof out - 1 - got)) > 0) got += (size_t)n;
  out[got] = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 7);
#if defined(__SANITIZE_THREAD__)
  /* ThreadSanitizer's own _exit flushes standard output before the process ends, so there the
   * buffered text follows the message; the exit handlers still never run. */
  CHECK(strcmp(out, "attempted to access resource from a different thread\nbuffered output") == 0);
#else
  CHECK(strcmp(out, "attempted to access resource from a different thread\n") == 0);
#endif
}

/* A host may dlclose the library while threads that used it still run; those threads must
 * still end cleanly (their per-thread state is released by the library's code). */
static pthread_mutex_t g_linger_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_linger_cv = PTHREAD_COND_INITIALIZER;
static int g_linger_called, g_linger_go;

static void* lingering_thread(void* arg) {
  (void)arg;
  test_error();
  pthread_mutex_lock(&g_linger_mu);
  g_linger_called = 1;
  pthread_cond_broadcast(&g_linger_cv);
  while (!g_linger_go) pthread_cond_wait(&g_linger_cv, &g_linger_mu);
  pthread_mutex_unlock(&g_linger_mu);
  return NULL;
}

static void test_unload_while_threads_live(void* lib) {
  pthread_t t;
  pthread_create(&t, NULL, lingering_thread, NULL);
  pthread_mutex_lock(&g_linger_mu);
  while (!g_linger_called) pthread_cond_wait(&g_linger_cv, &g_linger_mu);
  pthread_mutex_unlock(&g_linger_mu);
  CHECK(dlclose(lib) == 0);
  pthread_mutex_lock(&g_linger_mu);
  g_linger_go = 1;
  pthread_cond_broadcast(&g_linger_cv);
  pthread_mutex_unlock(&g_linger_mu);
  pthread_join(t, NULL);
}

/* POSIX guarantees that a data pointer from dlsym converts to a function pointer. */
#define LOAD(var, name) memcpy(&(var), &(void*){load(lib, name)}, sizeof(var))

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/liboskelc.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  LOAD(last_result, "oskel_last_result");
  LOAD(test_ok, "oskel_test_ok");
  LOAD(test_error, "oskel_test_error");
  LOAD(test_panic, "oskel_test_panic");
  LOAD(alloc_bound, "oskel_test_alloc_thread_bound");
  LOAD(access_bound, "oskel_test_access_thread_bound");
  LOAD(drop_bound, "oskel_test_drop_thread_bound");

  test_results();
  test_ids_across_kinds();
  test_last_result_null_order();
  test_results_per_thread();
  test_concurrent_results();
  test_thread_bound_same_thread();
  test_exports_while_thread_ends();
  check_foreign_use(access_foreign);
  check_foreign_use(drop_foreign);

  test_unload_while_threads_live(lib); /* last: the exports may be gone afterwards */

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
