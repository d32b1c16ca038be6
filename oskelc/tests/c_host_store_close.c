/* A host written in C that closes its store while a writer and a cursor of its main thread are
 * still open and a writer on another thread is writing: after the close every one of them is
 * refused ("the store is in an invalid state Closed."), the store opens again (in this process
 * and in another one) only once nothing can write, and the files hold no write made after the
 * close.
 *
 * Usage: c_host_store_close path/to/liboskelc.so
 *        c_host_store_close path/to/liboskelc.so open STORE   (the child: opens, closes, exits 0) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "oskel.h"

extern char** environ;

static OskelResult (*last_result)(uint8_t*, size_t, size_t*, OskelResult*);
static OskelResult (*store_open)(const uint8_t*, size_t, const OskelLimits*, OskelStore**);
static OskelResult (*store_close)(OskelStore*);
static OskelResult (*query_begin)(OskelStore*, const uint8_t*, size_t, OskelCancellationToken*,
                                  OskelQuery**);
static OskelResult (*query_next)(OskelQuery*, const uint8_t**, size_t*);
static OskelResult (*query_end)(OskelQuery*);
static OskelResult (*write_begin)(OskelStore*, OskelWriter**);
static OskelResult (*write_put)(OskelWriter*, const uint8_t*, size_t, OskelId, const uint8_t*,
                                size_t, uint8_t*);
static OskelResult (*write_commit)(OskelWriter*);
static OskelResult (*write_end)(OskelWriter*);
static OskelResult (*token_create)(OskelCancellationToken**);
static OskelResult (*token_release)(OskelCancellationToken*);

static int passed, failed;

#define KIND(r) OSKEL_RESULT_KIND(r)
#define U8(s) ((const uint8_t*)(s))
#define TEXT(s) U8(s), strlen(s)

static const char* last_message(char* buf, size_t size) {
  size_t len = 0;
  OskelResult stored = 0;
  if (last_result((uint8_t*)buf, size - 1, &len, &stored) != 0) len = 0;
  buf[len] = 0;
  return buf;
}

static char g_message[4096];
#define CHECK(cond)                                                                        \
  do {                                                                                     \
    if (cond) {                                                                            \
      passed++;                                                                            \
    } else {                                                                               \
      failed++;                                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);             \
      fprintf(stderr, "   last message: %s\n", last_message(g_message, sizeof g_message)); \
    }                                                                                      \
  } while (0)

static const char kClosed[] = "the store is in an invalid state Closed.\n";

static int message_is(const char* want) {
  return strcmp(last_message(g_message, sizeof g_message), want) == 0;
}

static OskelLimits small_limits(void) {
  OskelLimits l;
  memset(&l, 0, sizeof l);
  l.worker_threads = 2;
  return l;
}

static const char kEvent[] = "{\"@t\":\"2024-05-01T10:00:00Z\",\"@mt\":\"e\"}";
/* Ids carry their time in the high half; each put gets a time of its own. */
static atomic_ulong g_next_time = 0x08dc6a0000000001ull;

static OskelResult put_event(OskelWriter* w) {
  uint8_t key[16];
  OskelId id = {0, atomic_fetch_add(&g_next_time, 1)};
  return write_put(w, TEXT("stream"), id, TEXT(kEvent), key);
}

/* Counts the records of the stream; -1 when the query fails. */
static int stream_count(OskelStore* store) {
  OskelCancellationToken* token = NULL;
  token_create(&token);
  OskelQuery* q = NULL;
  int rows = -1;
  if (query_begin(store, TEXT("select count(*) from stream"), token, &q) == 0) {
    const uint8_t* row = NULL;
    size_t len = 0;
    /* One row: the absent/number kind byte 3, a length and the count's JSON text. */
    if (query_next(q, &row, &len) == 0 && len > 5 && row[0] == 3) {
      char text[32];
      size_t n = len - 5 < sizeof text - 1 ? len - 5 : sizeof text - 1;
      memcpy(text, row + 5, n);
      text[n] = 0;
      rows = atoi(text);
    }
    query_end(q);
  }
  token_release(token);
  return rows;
}

/* Runs this program as a child that opens the store and closes it; true when the open worked. */
static char g_self[4096];
static char g_lib[4096];
static int child_opens(const char* path) {
  char* args[] = {g_self, g_lib, "open", (char*)path, NULL};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", NULL, NULL, args, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int opens_here(const char* path) {
  OskelLimits limits = small_limits();
  OskelStore* other = NULL;
  if (store_open(TEXT(path), &limits, &other) != 0) return 0;
  store_close(other);
  return 1;
}

/* The writer thread: transactions of three events until a call fails. With `hold`, after five
 * commits it puts one event, says so, and waits for the close before it goes on. */
struct Writer {
  OskelStore* store;
  int hold;
  atomic_int commits;   /* transactions committed */
  atomic_int holding;   /* set once the held put is in */
  atomic_int may_go_on; /* set by the main thread after the close */
  atomic_int stopped;   /* set once a call failed */
  atomic_int may_end;   /* set by the main thread when the writer may end */
  int in_transaction;   /* whether the failure came with events put and not yet ended */
  int after_close;      /* transactions committed after the main thread closed the store */
  char message[512];
};

static void* writer_thread(void* arg) {
  struct Writer* t = arg;
  OskelWriter* w = NULL;
  if (write_begin(t->store, &w) != 0) {
    atomic_store(&t->stopped, 1);
    return NULL;
  }
  for (;;) {
    int put = 0;
    OskelResult r = 0;
    for (; put < 3; put++) {
      if (t->hold && atomic_load(&t->commits) == 5 && !atomic_load(&t->holding) && put == 1) {
        atomic_store(&t->holding, 1);
        while (!atomic_load(&t->may_go_on)) usleep(1000);
      }
      if ((r = put_event(w)) != 0) break;
    }
    if (r == 0) r = write_commit(w);
    if (r == 0 && atomic_load(&t->may_go_on) && ++t->after_close == 200) {
      /* Two hundred transactions went into a closed store. */
      snprintf(t->message, sizeof t->message, "writes after the close were taken");
      break;
    }
    if (r != 0) {
      /* A refused put leaves the transaction's earlier puts in it; a refused commit ends it. */
      t->in_transaction = put > 0 && put < 3;
      last_message(t->message, sizeof t->message);
      break;
    }
    atomic_fetch_add(&t->commits, 1);
  }
  atomic_store(&t->stopped, 1);
  while (!atomic_load(&t->may_end)) usleep(1000);
  write_end(w);
  return NULL;
}

static void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, NULL);
}

static void round_of(const char* dir, int round) {
  char path[512];
  snprintf(path, sizeof path, "%s/close%d.oskel", dir, round);
  OskelLimits limits = small_limits();
  OskelStore* store = NULL;
  CHECK(store_open(TEXT(path), &limits, &store) == 0);
  if (!store) return;

  /* Three events committed before anything else. */
  OskelWriter* first = NULL;
  CHECK(write_begin(store, &first) == 0);
  for (int i = 0; i < 3; i++) CHECK(put_event(first) == 0);
  CHECK(write_commit(first) == 0);
  CHECK(write_end(first) == 0);

  /* Open on the main thread at the close: a writer (no transaction) and a cursor that has
   * handed out its first row. */
  OskelWriter* idle = NULL;
  CHECK(write_begin(store, &idle) == 0);
  OskelCancellationToken* token = NULL;
  CHECK(token_create(&token) == 0);
  OskelQuery* cursor = NULL;
  CHECK(query_begin(store, TEXT("select @t from stream"), token, &cursor) == 0);
  const uint8_t* row = NULL;
  size_t len = 0;
  if (cursor) CHECK(query_next(cursor, &row, &len) == 0);

  struct Writer t;
  memset(&t, 0, sizeof t);
  t.store = store;
  t.hold = round == 0;
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, writer_thread, &t) == 0);
  if (t.hold) {
    while (!atomic_load(&t.holding) && !atomic_load(&t.stopped)) sleep_us(1000);
  } else {
    while (atomic_load(&t.commits) < 5 && !atomic_load(&t.stopped)) sleep_us(200);
    sleep_us(round * 300);
  }
  CHECK(!atomic_load(&t.stopped));

  CHECK(store_close(store) == 0);
  atomic_store(&t.may_go_on, 1);

  /* Every handle that outlived the close refuses. */
  CHECK(KIND(put_event(idle)) != OSKEL_OK);
  CHECK(message_is(kClosed));
  CHECK(KIND(write_commit(idle)) != OSKEL_OK);
  CHECK(message_is(kClosed));
  if (cursor) {
    CHECK(KIND(query_next(cursor, &row, &len)) != OSKEL_OK);
    CHECK(message_is(kClosed));
    CHECK(KIND(query_next(cursor, &row, &len)) != OSKEL_OK);
  }

  while (!atomic_load(&t.stopped)) sleep_us(1000);
  CHECK(strstr(t.message, "the store is in an invalid state Closed") != NULL);
  if (round == 0) {
    CHECK(t.in_transaction);
    CHECK(strcmp(t.message, kClosed) == 0);
  }
  /* A writer still holding events it put keeps every other open out: this process's and
   * another's. */
  if (t.in_transaction) {
    CHECK(!opens_here(path));
    CHECK(child_opens(path) == 0);
  }
  atomic_store(&t.may_end, 1);
  pthread_join(thread, NULL);

  /* Nothing can write now: the store opens again, in another process and in this one, while
   * the idle writer and the cursor are still open. It holds exactly what was committed. */
  CHECK(child_opens(path) == 1);
  OskelStore* again = NULL;
  CHECK(store_open(TEXT(path), &limits, &again) == 0);
  if (again) {
    const int want = 3 + 3 * atomic_load(&t.commits);
    const int got = stream_count(again);
    CHECK(got == want);
    if (got != want) fprintf(stderr, "   round %d: %d events, want %d\n", round, got, want);
    CHECK(store_close(again) == 0);
  }
  if (cursor) CHECK(query_end(cursor) == 0);
  CHECK(write_end(idle) == 0); /* its refused commit completed it */
  token_release(token);
}

#define LOAD(var, name) memcpy(&(var), &(void*){load(lib, name)}, sizeof(var))

static void* load(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return f;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/liboskelc.so [open STORE]\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  LOAD(last_result, "oskel_last_result");
  LOAD(store_open, "oskel_store_open");
  LOAD(store_close, "oskel_store_close");
  LOAD(query_begin, "oskel_query_begin");
  LOAD(query_next, "oskel_query_next");
  LOAD(query_end, "oskel_query_end");
  LOAD(write_begin, "oskel_write_begin");
  LOAD(write_put, "oskel_write_put");
  LOAD(write_commit, "oskel_write_commit");
  LOAD(write_end, "oskel_write_end");
  LOAD(token_create, "oskel_cancellationtoken_create");
  LOAD(token_release, "oskel_cancellationtoken_release");

  if (argc == 4 && strcmp(argv[2], "open") == 0) return opens_here(argv[3]) ? 0 : 3;

  snprintf(g_self, sizeof g_self, "%s", argv[0]);
  snprintf(g_lib, sizeof g_lib, "%s", argv[1]);
  char dir[] = "/tmp/oskelc_close_XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 2;
  }
  for (int round = 0; round < 4; round++) round_of(dir, round);

  char cmd[320];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
