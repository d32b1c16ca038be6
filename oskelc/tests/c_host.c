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

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (cond) {                                                         \
      passed++;                                                         \
    } else {                                                            \
      failed++;                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                   \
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
  CHECK(strcmp(out, "attempted to access resource from a different thread\n") == 0);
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
  test_thread_bound_same_thread();
  check_foreign_use(access_foreign);
  check_foreign_use(drop_foreign);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
