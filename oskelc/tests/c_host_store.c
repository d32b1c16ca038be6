/* A host written in C: loads liboskelc.so with dlopen and uses a store through the exports
 * alone: open and close, predicates and cancellation tokens, query cursors and writers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oskel.h"

_Static_assert(sizeof(OskelLimits) == 32, "OskelLimits is 32 bytes");
_Static_assert(offsetof(OskelLimits, memory_limit) == 0, "memory_limit");
_Static_assert(offsetof(OskelLimits, deprioritize_threads) == 8, "deprioritize_threads");
_Static_assert(offsetof(OskelLimits, worker_threads) == 12, "worker_threads");
_Static_assert(offsetof(OskelLimits, query_memory_budget) == 16, "query_memory_budget");
_Static_assert(offsetof(OskelLimits, max_active_jobs) == 20, "max_active_jobs");
_Static_assert(offsetof(OskelLimits, coalesce_time_ms) == 24, "coalesce_time_ms");
_Static_assert(sizeof(OskelId) == 16 && offsetof(OskelId, low) == 0, "OskelId");

static OskelResult (*last_result)(uint8_t*, size_t, size_t*, OskelResult*);
static OskelResult (*store_open)(const uint8_t*, size_t, const OskelLimits*, OskelStore**);
static OskelResult (*store_open_clustered)(const uint8_t*, size_t, const OskelLimits*, uint64_t,
                                           const uint8_t*, size_t, const uint8_t*, size_t,
                                           const uint8_t*, size_t, const uint8_t*, size_t,
                                           OskelStore**);
static OskelResult (*store_close)(OskelStore*);
static OskelResult (*query_begin)(OskelStore*, const uint8_t*, size_t, OskelCancellationToken*,
                                  OskelQuery**);
static OskelResult (*query_next)(OskelQuery*, const uint8_t**, size_t*);
static OskelResult (*query_end)(OskelQuery*);
static OskelResult (*write_begin)(OskelStore*, OskelWriter**);
static OskelResult (*write_put)(OskelWriter*, const uint8_t*, size_t, OskelId, const uint8_t*,
                                size_t, uint8_t*);
static OskelResult (*write_remove)(OskelWriter*, const uint8_t*, size_t, OskelId);
static OskelResult (*write_commit)(OskelWriter*);
static OskelResult (*write_abort)(OskelWriter*);
static OskelResult (*write_end)(OskelWriter*);
static OskelResult (*predicate_create)(OskelStore*, const uint8_t*, size_t, OskelPredicate**);
static OskelResult (*predicate_test)(OskelPredicate*, OskelId, const uint8_t*, size_t, uint8_t*);
static OskelResult (*predicate_test_anonymous)(OskelPredicate*, const uint8_t*, size_t, uint8_t*);
static OskelResult (*predicate_release)(OskelPredicate*);
static OskelResult (*token_create)(OskelCancellationToken**);
static OskelResult (*token_cancel)(OskelCancellationToken*);
static OskelResult (*token_release)(OskelCancellationToken*);
static OskelResult (*diagnostics_init)(const uint8_t*, size_t, const uint8_t*, size_t,
                                       const uint8_t*, size_t, const uint8_t*, size_t, int32_t);
static OskelResult (*diagnostics_flush)(uint32_t);
static OskelResult (*traceparent_set)(const uint8_t*, size_t);
static OskelResult (*traceparent_clear)(void);
static OskelResult (*set_nesting_limit)(size_t);

static int passed, failed;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      passed++;                                                                \
    } else {                                                                   \
      failed++;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      fprintf(stderr, "   last message: %s\n", last_message());                \
    }                                                                          \
  } while (0)

#define KIND(r) OSKEL_RESULT_KIND(r)
#define U8(s) ((const uint8_t*)(s))
#define TEXT(s) U8(s), strlen(s)

/* The calling thread's last message, NUL-terminated, in a static buffer. */
static char g_message[4096];
static const char* last_message(void) {
  size_t len = 0;
  OskelResult stored = 0;
  if (last_result((uint8_t*)g_message, sizeof g_message - 1, &len, &stored) != 0) len = 0;
  g_message[len] = 0;
  return g_message;
}

static int message_is(const char* want) { return strcmp(last_message(), want) == 0; }
static int message_has(const char* part) { return strstr(last_message(), part) != NULL; }

static OskelId id_of(uint64_t low) {
  OskelId id = {low, 0};
  return id;
}

static char g_dir[256];
static char g_path[300];

static OskelLimits small_limits(void) {
  OskelLimits l;
  memset(&l, 0, sizeof l);
  l.worker_threads = 2;
  return l;
}

/* ---- store open and close ---------------------------------------------------------------- */

static void test_open_arguments(void) {
  OskelLimits limits = small_limits();
  OskelStore* store = NULL;
  /* Null checks in signature order. */
  CHECK(KIND(store_open(NULL, 0, NULL, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `path` was null.\n"));
  CHECK(KIND(store_open(TEXT(g_path), NULL, &store)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `limits` was null.\n"));
  CHECK(KIND(store_open(TEXT(g_path), &limits, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));
  CHECK(KIND(store_close(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));

  /* A path that is not UTF-8: the decoder's message, nothing written. */
  const uint8_t bad[] = {'/', 't', 0xff, 'x'};
  CHECK(KIND(store_open(bad, sizeof bad, &limits, &store)) == OSKEL_INTERNAL_ERROR);
  CHECK(store == NULL);
  const char* m = last_message();
  CHECK(strlen(m) > 2 && strcmp(m + strlen(m) - 2, ".\n") == 0);

  /* A directory is not a store file: the open fails with an error, nothing written. */
  OskelResult r = store_open(TEXT(g_dir), &limits, &store);
  CHECK(KIND(r) != OSKEL_OK && KIND(r) != OSKEL_PANIC);
  CHECK(store == NULL);

  /* All limits 0 (every default, a coalescing span of zero): opens and closes. */
  OskelLimits zero;
  memset(&zero, 0, sizeof zero);
  char path0[320];
  snprintf(path0, sizeof path0, "%s/defaults.oskel", g_dir);
  CHECK(store_open(TEXT(path0), &zero, &store) == 0);
  CHECK(store != NULL);
  if (store) CHECK(store_close(store) == 0);
}

static void test_clustered_open(void) {
  OskelLimits limits = small_limits();
  OskelStore* store = NULL;
  const char* ep = "//127.0.0.1:9000";
  const char* secret_password = "pfx-Secret-Passw0rd";
  const uint8_t key[] = {0xde, 0xad, 0xbe, 0xef, 0xff, 0x00};
  const uint8_t* p = U8(g_path);
  size_t pl = strlen(g_path);
  /* Null checks in signature order; the delay accepts any value. */
  CHECK(KIND(store_open_clustered(NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL)) ==
        OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `path` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL)) ==
        OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `limits` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, &limits, ~0ull, NULL, 0, NULL, 0, NULL, 0, NULL, 0,
                                  NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `listen_endpoint` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), NULL, 0, NULL, 0, NULL, 0, NULL)) ==
        OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `listen_pfx_path` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), U8(""), 0, NULL, 0, NULL, 0,
                                  NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `listen_pfx_password` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), U8(""), 0, TEXT(secret_password),
                                  NULL, 0, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `authentication_key` was null.\n"));
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), U8(""), 0, TEXT(secret_password),
                                  key, sizeof key, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));

  /* A password that is not UTF-8 fails its decoding without showing its bytes. */
  const uint8_t bad_password[] = {'s', 'e', 'c', 'r', 'e', 't', 'X', 0xc3};
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), U8(""), 0, bad_password,
                                  sizeof bad_password, key, sizeof key, &store)) ==
        OSKEL_INTERNAL_ERROR);
  CHECK(!message_has("secretX"));

  /* An empty key would leave peers unchecked: refused before anything opens. */
  CHECK(KIND(store_open_clustered(p, pl, &limits, 0, TEXT(ep), U8(""), 0, TEXT(secret_password),
                                  key, 0, &store)) == OSKEL_ARGUMENT_OUT_OF_RANGE);
  CHECK(message_has("authentication_key"));
  CHECK(!message_has(secret_password));
  CHECK(store == NULL);

  /* A key that is not UTF-8 is accepted as bytes; the open then fails as the listen endpoint
   * has no scheme, with neither secret in the message. */
  OskelResult r = store_open_clustered(p, pl, &limits, 5, TEXT(ep), U8(""), 0,
                                       TEXT(secret_password), key, sizeof key, &store);
  CHECK(KIND(r) != OSKEL_OK && KIND(r) != OSKEL_PANIC);
  CHECK(message_has("the listen URI must specify a scheme"));
  CHECK(!message_has(secret_password));
  CHECK(store == NULL);

  /* A TLS endpoint without a PFX file is refused likewise. */
  r = store_open_clustered(p, pl, &limits, 5, TEXT("wss://127.0.0.1:0"), U8(""), 0, U8(""), 0, key,
                           sizeof key, &store);
  CHECK(KIND(r) != OSKEL_OK && KIND(r) != OSKEL_PANIC);
  CHECK(message_has("TLS endpoints must specify a PFX file"));
  CHECK(store == NULL);

  /* A node on any free loopback port opens, and closes with its network. */
  r = store_open_clustered(p, pl, &limits, 5, TEXT("ws://127.0.0.1:0"), U8(""), 0, U8(""), 0, key,
                           sizeof key, &store);
  CHECK(r == 0 && store != NULL);
  if (store != NULL) CHECK(store_close(store) == 0);
  store = NULL;
}

/* ---- predicates and tokens --------------------------------------------------------------- */

static OskelPredicate* make_predicate(OskelStore* store, const char* text) {
  OskelPredicate* p = NULL;
  OskelResult r = predicate_create(store, TEXT(text), &p);
  CHECK(r == 0);
  if (r != 0) fprintf(stderr, "   predicate %s\n", text);
  return p;
}

static int test_doc(OskelPredicate* p, const char* doc) {
  uint8_t m = 7;
  OskelResult r = predicate_test_anonymous(p, U8(doc), strlen(doc), &m);
  CHECK(r == 0);
  CHECK(m == 0 || m == 1);
  return m;
}

struct PredicateThread {
  OskelPredicate* p;
  int wrong;
};

static void* predicate_thread(void* arg) {
  struct PredicateThread* t = arg;
  for (int i = 0; i < 2000; i++) {
    uint8_t m = 7;
    const char* doc = i % 2 ? "{\"a\":1,\"b\":\"x\"}" : "{\"a\":2}";
    if (predicate_test(t->p, id_of((uint64_t)i), U8(doc), strlen(doc), &m) != 0 ||
        m != (i % 2 ? 1 : 0)) {
      t->wrong++;
    }
  }
  return NULL;
}

static void test_predicates(OskelStore* store) {
  OskelPredicate* p = NULL;
  /* Null checks; the store is required although it is not consulted. */
  CHECK(KIND(predicate_create(NULL, TEXT("a = 1"), &p)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));
  CHECK(KIND(predicate_create(store, NULL, 0, &p)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `text` was null.\n"));
  CHECK(KIND(predicate_create(store, TEXT("a = 1"), NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `predicate` was null.\n"));
  /* A text that does not parse: SyntaxError, no handle. */
  CHECK(KIND(predicate_create(store, TEXT("a = = ("), &p)) == OSKEL_SYNTAX_ERROR);
  CHECK(p == NULL);

  OskelPredicate* a1 = make_predicate(store, "a = 1");
  if (!a1) return;
  CHECK(test_doc(a1, "{\"a\":1}") == 1);
  CHECK(test_doc(a1, "{\"a\":2}") == 0);
  CHECK(test_doc(a1, "{\"b\":1}") == 0); /* comparing with undefined is not true */
  /* A host's JSON need not be compact: whitespace between tokens and exponents read as the
     same document. */
  OskelPredicate* gt5 = make_predicate(store, "a > 5");
  if (gt5) {
    static const char* yes[] = {"{\"a\": 6}", "{ \"a\" : 6 }", "{\"b\": 1,\n \"a\": 6.0}",
                                "{\"a\":6e0}", "\t{\"a\":1e1}\r\n"};
    static const char* no[] = {"{\"a\": 5}", "{ \"a\" : 5 }", "{\"b\": 1, \"a\": 5}",
                               "{\"a\":5e0}", "{\"a\": 6"};
    for (size_t i = 0; i < sizeof yes / sizeof yes[0]; i++) {
      CHECK(test_doc(gt5, yes[i]) == 1);
      if (test_doc(gt5, yes[i]) != 1) fprintf(stderr, "   document %s\n", yes[i]);
    }
    for (size_t i = 0; i < sizeof no / sizeof no[0]; i++) {
      CHECK(test_doc(gt5, no[i]) == 0);
      if (test_doc(gt5, no[i]) != 0) fprintf(stderr, "   document %s\n", no[i]);
    }
    CHECK(predicate_release(gt5) == 0);
  }
  /* Malformed documents answer 0 or 1, never an error. */
  static const char* malformed[] = {"",         "{",        "{\"a\":",    "[1,2]", "1",
                                    "{\"a\":1", "\xff\xfe", "{\"a\":1}}", "nul",   "{\"a\"::1}"};
  for (size_t i = 0; i < sizeof malformed / sizeof malformed[0]; i++) test_doc(a1, malformed[i]);

  uint8_t m = 9;
  CHECK(KIND(predicate_test(NULL, id_of(1), U8("{}"), 2, &m)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `predicate` was null.\n"));
  CHECK(KIND(predicate_test(a1, id_of(1), NULL, 0, &m)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `value` was null.\n"));
  CHECK(KIND(predicate_test(a1, id_of(1), U8("{}"), 2, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `is_match` was null.\n"));
  CHECK(KIND(predicate_test_anonymous(a1, U8("{}"), 2, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(m == 9);

  /* Only the boolean true matches. */
  OskelPredicate* one = make_predicate(store, "1");
  OskelPredicate* str = make_predicate(store, "'yes'");
  if (one) CHECK(test_doc(one, "{\"a\":1}") == 0);
  if (str) CHECK(test_doc(str, "{\"a\":1}") == 0);

  /* The id: present in a test with one, undefined in an anonymous test. */
  OskelPredicate* byid = make_predicate(store, "id() = 5");
  if (byid) {
    m = 9;
    CHECK(predicate_test(byid, id_of(5), U8("{}"), 2, &m) == 0 && m == 1);
    CHECK(predicate_test(byid, id_of(6), U8("{}"), 2, &m) == 0 && m == 0);
    OskelId big = {5, 1}; /* 2^64 + 5 */
    CHECK(predicate_test(byid, big, U8("{}"), 2, &m) == 0 && m == 0);
    CHECK(test_doc(byid, "{}") == 0);
  }

  /* Two threads testing one predicate: every answer right. */
  OskelPredicate* both = make_predicate(store, "a = 1 and b = 'x'");
  if (both) {
    struct PredicateThread t1 = {both, 0}, t2 = {both, 0};
    pthread_t a, b;
    pthread_create(&a, NULL, predicate_thread, &t1);
    pthread_create(&b, NULL, predicate_thread, &t2);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    CHECK(t1.wrong == 0 && t2.wrong == 0);
  }

  CHECK(KIND(predicate_release(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(predicate_release(a1) == 0);
  if (one) predicate_release(one);
  if (str) predicate_release(str);
  if (byid) predicate_release(byid);
  if (both) predicate_release(both);
}

static void test_tokens(void) {
  OskelCancellationToken* t = NULL;
  CHECK(KIND(token_create(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `token` was null.\n"));
  CHECK(KIND(token_cancel(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(KIND(token_release(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(token_create(&t) == 0 && t != NULL);
  CHECK(token_cancel(t) == 0);
  CHECK(token_cancel(t) == 0);
  CHECK(token_release(t) == 0);
}

/* ---- query cursors ----------------------------------------------------------------------- */

/* Decodes one data-frame row of `columns` columns; 0 when the bytes are not exactly that row.
 * Each column's JSON text is copied, NUL-terminated, into texts[i] (empty for an absent one). */
static int decode_row(const uint8_t* row, size_t len, int columns, char texts[][128],
                      int absent[]) {
  size_t at = 0;
  for (int c = 0; c < columns; c++) {
    if (at >= len) return 0;
    uint8_t kind = row[at++];
    if (kind == 1) {
      absent[c] = 1;
      texts[c][0] = 0;
      continue;
    }
    if (kind != 3 || len - at < 4) return 0;
    uint32_t n = (uint32_t)row[at] | (uint32_t)row[at + 1] << 8 | (uint32_t)row[at + 2] << 16 |
                 (uint32_t)row[at + 3] << 24;
    at += 4;
    if (len - at < n) return 0;
    absent[c] = 0;
    size_t copy = n < 127 ? n : 127;
    memcpy(texts[c], row + at, copy);
    texts[c][copy] = 0;
    at += n;
  }
  return at == len;
}

/* Begins a query with `token`, or with a token of its own when `token` is null (released right
 * after the start: the query holds its own reference). */
static OskelQuery* begin(OskelStore* store, OskelCancellationToken* token, const char* text) {
  OskelQuery* q = NULL;
  OskelCancellationToken* own = NULL;
  if (!token) {
    CHECK(token_create(&own) == 0);
    token = own;
  }
  OskelResult r = query_begin(store, TEXT(text), token, &q);
  CHECK(r == 0);
  if (r != 0) fprintf(stderr, "   query %s\n", text);
  if (own) CHECK(token_release(own) == 0);
  return q;
}

/* Reads every row to Done; returns the row count, or -1 on an error or a malformed row. */
static int read_all(OskelQuery* q, int columns, char first_texts[][128], int first_absent[]) {
  int rows = 0;
  for (;;) {
    const uint8_t* row = NULL;
    size_t len = 0;
    OskelResult r = query_next(q, &row, &len);
    if (r == OSKEL_DONE) return rows;
    if (r != 0) return -1;
    char texts[8][128];
    int absent[8];
    if (!decode_row(row, len, columns, texts, absent)) return -1;
    if (rows == 0 && first_texts) {
      for (int c = 0; c < columns; c++) {
        strcpy(first_texts[c], texts[c]);
        first_absent[c] = absent[c];
      }
    }
    rows++;
  }
}

/* The number of further rows a cursor hands out before OperationCanceled (1000: never). */
static int calls_until_canceled(OskelQuery* q) {
  const uint8_t* row = NULL;
  size_t len = 0;
  int calls = 0;
  OskelResult r = 0;
  while (calls < 1000 && (r = query_next(q, &row, &len)) == 0) calls++;
  CHECK(KIND(r) == OSKEL_OPERATION_CANCELED);
  return calls;
}

static void test_query_arguments(OskelStore* store, OskelCancellationToken* token) {
  OskelQuery* q = NULL;
  const char* text = "select name from sys_metrics";
  CHECK(KIND(query_begin(NULL, TEXT(text), token, &q)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));
  CHECK(KIND(query_begin(store, NULL, 0, token, &q)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `text` was null.\n"));
  CHECK(KIND(query_begin(store, TEXT(text), NULL, &q)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `cancel` was null.\n"));
  CHECK(KIND(query_begin(store, TEXT(text), token, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `cursor` was null.\n"));
  CHECK(KIND(query_begin(store, TEXT("selec name from sys_metrics"), token, &q)) ==
        OSKEL_SYNTAX_ERROR);
  CHECK(q == NULL);
  const uint8_t bad[] = {'s', 0xc0, 0x80};
  CHECK(KIND(query_begin(store, bad, sizeof bad, token, &q)) == OSKEL_INTERNAL_ERROR);
  CHECK(q == NULL);

  q = begin(store, token, text);
  if (!q) return;
  const uint8_t* row = NULL;
  size_t len = 0;
  CHECK(KIND(query_next(NULL, &row, &len)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `cursor` was null.\n"));
  CHECK(KIND(query_next(q, NULL, &len)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `row_buf` was null.\n"));
  CHECK(KIND(query_next(q, &row, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `row_len` was null.\n"));
  CHECK(KIND(query_end(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(query_end(q) == 0);
}

static void test_queries(OskelStore* store) {
  OskelCancellationToken* token = NULL;
  CHECK(token_create(&token) == 0);
  test_query_arguments(store, token);

  /* Every metric, each row decoded from the data-frame format. */
  char texts[8][128];
  int absent[8];
  OskelQuery* q = begin(store, NULL, "select name, kind from sys_metrics");
  if (q) {
    int rows = read_all(q, 2, texts, absent);
    CHECK(rows > 100);
    CHECK(!absent[0] && texts[0][0] == '"');
    /* After Done: Done again (id 0), outputs untouched. */
    const uint8_t* row = (const uint8_t*)"x";
    size_t len = 77;
    CHECK(query_next(q, &row, &len) == OSKEL_DONE);
    CHECK(query_next(q, &row, &len) == OSKEL_DONE);
    CHECK(row[0] == 'x' && len == 77);
    CHECK(query_end(q) == 0);
  }

  /* A filter that rejects almost every record: the rows after the rejected ones still come. */
  q = begin(store, NULL, "select name from sys_metrics where name = 'ABI_IO_ERROR'");
  if (q) {
    CHECK(read_all(q, 1, texts, absent) == 1);
    CHECK(strcmp(texts[0], "\"ABI_IO_ERROR\"") == 0);
    query_end(q);
  }
  q = begin(store, NULL, "select name from sys_metrics where name = 'no such metric'");
  if (q) {
    const uint8_t* row = (const uint8_t*)"x";
    size_t len = 77;
    CHECK(query_next(q, &row, &len) == OSKEL_DONE);
    CHECK(query_next(q, &row, &len) == OSKEL_DONE);
    CHECK(row[0] == 'x' && len == 77);
    query_end(q);
  }

  /* A row whose first value is absent and whose second is true. */
  q = begin(store, NULL, "select no_such_member, true from sys_metrics limit 1");
  if (q) {
    const uint8_t* row = NULL;
    size_t len = 0;
    CHECK(query_next(q, &row, &len) == 0);
    static const uint8_t want[] = {0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x74, 0x72, 0x75, 0x65};
    CHECK(len == sizeof want && memcmp(row, want, len) == 0);
    CHECK(query_next(q, &row, &len) == OSKEL_DONE);
    query_end(q);
  }

  /* Cancelling between two calls: OperationCanceled within a few calls. One token may serve
   * two queries at once: cancelling it cancels both. */
  OskelCancellationToken* cancel = NULL;
  CHECK(token_create(&cancel) == 0);
  q = begin(store, cancel, "select name from sys_metrics");
  OskelQuery* q2 = begin(store, cancel, "select name from sys_metrics");
  if (q && q2) {
    const uint8_t* row = NULL;
    size_t len = 0;
    CHECK(query_next(q, &row, &len) == 0);
    CHECK(query_next(q2, &row, &len) == 0);
    CHECK(token_cancel(cancel) == 0);
    CHECK(calls_until_canceled(q) < 300);
    CHECK(calls_until_canceled(q2) < 300);
  }
  if (q) CHECK(query_end(q) == 0);
  if (q2) CHECK(query_end(q2) == 0);
  /* The end of a query leaves its token as it was: the token serves the next query, and a query
   * ended early leaves another begun with the same token running. Only the host cancels it. */
  OskelCancellationToken* shared = NULL;
  CHECK(token_create(&shared) == 0);
  q = begin(store, shared, "select name from sys_metrics");
  if (q) {
    CHECK(read_all(q, 1, NULL, NULL) > 100);
    CHECK(query_end(q) == 0);
  }
  q = begin(store, shared, "select name from sys_metrics");
  q2 = begin(store, shared, "select name from sys_metrics");
  if (q && q2) {
    const uint8_t* row = NULL;
    size_t len = 0;
    CHECK(query_next(q, &row, &len) == 0);
    CHECK(query_end(q) == 0);
    CHECK(read_all(q2, 1, NULL, NULL) > 100);
    CHECK(query_end(q2) == 0);
  }
  CHECK(token_cancel(shared) == 0);
  q = begin(store, shared, "select name from sys_metrics");
  if (q) {
    CHECK(calls_until_canceled(q) < 300);
    CHECK(query_end(q) == 0);
  }
  token_release(shared);
  /* A token released right after the start: the query runs on with its own reference. */
  OskelCancellationToken* brief = NULL;
  CHECK(token_create(&brief) == 0);
  q = begin(store, brief, "select name from sys_metrics");
  CHECK(token_release(brief) == 0);
  if (q) {
    CHECK(read_all(q, 1, NULL, NULL) > 100);
    query_end(q);
  }
  token_release(cancel);
  token_release(token);
}

/* ---- writers ----------------------------------------------------------------------------- */

static OskelResult put(OskelWriter* w, const char* name, uint64_t id, const char* value) {
  uint8_t key[16];
  return write_put(w, TEXT(name), id_of(id), TEXT(value), key);
}

static void test_writer_arguments(OskelStore* store) {
  OskelWriter* w = NULL;
  uint8_t key[16];
  CHECK(KIND(write_begin(NULL, &w)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `store` was null.\n"));
  CHECK(KIND(write_begin(store, NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `writer` was null.\n"));
  CHECK(write_begin(store, &w) == 0);
  CHECK(KIND(write_put(NULL, TEXT("stream"), id_of(1), TEXT("{}"), key)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `writer` was null.\n"));
  CHECK(KIND(write_put(w, NULL, 0, id_of(1), TEXT("{}"), key)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `name` was null.\n"));
  CHECK(KIND(write_put(w, TEXT("stream"), id_of(1), NULL, 0, key)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `value` was null.\n"));
  CHECK(KIND(write_put(w, TEXT("stream"), id_of(1), TEXT("{}"), NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `full_key` was null.\n"));
  CHECK(KIND(write_remove(NULL, TEXT("stream"), id_of(1))) == OSKEL_ARGUMENT_NULL);
  CHECK(KIND(write_remove(w, NULL, 0, id_of(1))) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `name` was null.\n"));
  CHECK(KIND(write_commit(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(KIND(write_abort(NULL)) == OSKEL_ARGUMENT_NULL);
  CHECK(KIND(write_end(NULL)) == OSKEL_ARGUMENT_NULL);

  /* The value is validated before the name is resolved, in the validator's order. */
  CHECK(KIND(put(w, "stream", 1, "[1, 2]")) == OSKEL_INTERNAL_ERROR);
  CHECK(message_has("JSON values ingested must be objects"));
  CHECK(KIND(put(w, "stream", 1, "{\"a\": 1e5}")) == OSKEL_INTERNAL_ERROR);
  CHECK(message_has("JSON values must not use internal whitespace"));
  CHECK(KIND(put(w, "stream", 1, "{\"a\":1e5}")) == OSKEL_INTERNAL_ERROR);
  CHECK(message_has("JSON values must not use exponential numbers"));
  CHECK(KIND(put(w, "nothing_here", 1, "{\"a\":")) == OSKEL_INTERNAL_ERROR);
  CHECK(!message_has("is not registered"));
  /* An unknown name, twice: resolved (and refused) each time. */
  /* (The namespace declares its errors invalid input: they are reported as ValidationError.) */
  CHECK(KIND(put(w, "nothing_here", 1, "{\"a\":1}")) == OSKEL_VALIDATION_ERROR);
  CHECK(message_is("nothing_here is not registered.\n"));
  CHECK(KIND(put(w, "nothing_here", 1, "{\"a\":1}")) == OSKEL_VALIDATION_ERROR);
  CHECK(message_is("nothing_here is not registered.\n"));
  /* A name that is not UTF-8. */
  const uint8_t bad[] = {'s', 0xff};
  CHECK(KIND(write_put(w, bad, sizeof bad, id_of(1), TEXT("{}"), key)) == OSKEL_INTERNAL_ERROR);
  /* Records are not removed from the event stream by a writer (an operation the stream does
   * not take, not an internal error); the writer stays usable. */
  CHECK(KIND(write_remove(w, TEXT("stream"), id_of(1))) == OSKEL_INVALID_OPERATION);
  CHECK(message_is("use a `delete` statement to remove records from the event stream.\n"));
  CHECK(write_abort(w) == 0);
  CHECK(write_end(w) == 0);

  /* Ended without commit or abort: InternalError with the default text; freed all the same. */
  CHECK(write_begin(store, &w) == 0);
  OskelResult e = write_end(w);
  CHECK(KIND(e) == OSKEL_INTERNAL_ERROR && OSKEL_RESULT_ID(e) != 0);
  CHECK(message_is("an internal error occurred"));
}

/* Counts the records of `stream` by a query; -1 when the stream cannot be read. */
static int stream_count(OskelStore* store) {
  OskelCancellationToken* token = NULL;
  token_create(&token);
  OskelQuery* q = NULL;
  int rows = -1;
  if (query_begin(store, TEXT("select * from stream"), token, &q) == 0) {
    rows = read_all(q, 1, NULL, NULL);
    query_end(q);
  }
  token_release(token);
  return rows;
}

static void test_writes(OskelStore* store) {
  test_writer_arguments(store);
  /* Reading the stream back needs its record source in the query engine; without it the
   * counts are skipped. */
  int before = stream_count(store);
  if (before < 0) printf("note: `select * from stream` does not run yet; stream counts skipped\n");

  /* Events written to the stream in one transaction and committed; the full keys differ. */
  OskelWriter* w = NULL;
  CHECK(write_begin(store, &w) == 0);
  uint8_t k1[16], k2[16];
  memset(k1, 0, 16);
  memset(k2, 0, 16);
  /* Event ids carry their time in the high half; the store fills the low half (a sequence). */
  OskelId id1 = {0, 0x08dc6a0000000001ull}, id2 = {0, 0x08dc6a0000000002ull};
  const char* ev = "{\"@t\":\"2024-05-01T10:00:00Z\",\"@mt\":\"Hello {Name}\",\"Name\":\"world\"}";
  CHECK(write_put(w, TEXT("stream"), id1, TEXT(ev), k1) == 0);
  CHECK(write_put(w, TEXT("stream"), id2, TEXT(ev), k2) == 0);
  CHECK(memcmp(k1, k2, 16) != 0);
  CHECK(write_commit(w) == 0);
  /* Commit, put, commit: the second commit acts on the later put only. */
  CHECK(write_put(w, TEXT("stream"), (OskelId){0, 0x08dc6a0000000003ull}, TEXT(ev), k1) == 0);
  CHECK(write_commit(w) == 0);
  CHECK(write_end(w) == 0); /* committed: Ok */
  if (before >= 0) CHECK(stream_count(store) == before + 3);

  /* A writer ended without commit releases the store's write lock and leaves nothing visible:
   * the next writer gets the lock (a hang here would be the alarm's failure). */
  CHECK(write_begin(store, &w) == 0);
  CHECK(write_put(w, TEXT("stream"), (OskelId){0, 0x08dc6a0000000004ull}, TEXT(ev), k1) == 0);
  CHECK(KIND(write_end(w)) == OSKEL_INTERNAL_ERROR);
  alarm(60);
  CHECK(write_begin(store, &w) == 0);
  CHECK(write_put(w, TEXT("stream"), (OskelId){0, 0x08dc6a0000000005ull}, TEXT(ev), k1) == 0);
  CHECK(write_abort(w) == 0);
  CHECK(write_end(w) == 0);
  alarm(0);
  if (before >= 0) CHECK(stream_count(store) == before + 3);
}

/* Runs a statement to its end, its rows dropped; 0 when it ran without error. */
static int run_to_end(OskelStore* store, const char* text) {
  OskelQuery* q = begin(store, NULL, text);
  if (!q) return -1;
  int failed_step = 0;
  for (;;) {
    const uint8_t* row = NULL;
    size_t len = 0;
    OskelResult r = query_next(q, &row, &len);
    if (r == OSKEL_DONE) break;
    if (r != 0) {
      failed_step = 1;
      break;
    }
  }
  query_end(q);
  return failed_step ? -1 : 0;
}

/* The stream's event count by `select count(*)`; -1 when the query fails. */
static long counted_events(OskelStore* store) {
  OskelQuery* q = begin(store, NULL, "select count(*) from stream");
  if (!q) return -1;
  char texts[1][128];
  int absent[1];
  int rows = read_all(q, 1, texts, absent);
  query_end(q);
  if (rows != 1 || absent[0]) return -1;
  return strtol(texts[0], NULL, 10);
}

/* Events of one instant written by three openings of a store, each coalescing at its end, are
 * all kept: a later event never takes the key of a coalesced one. */
static void test_same_instant_over_restarts(void) {
  char path[320];
  snprintf(path, sizeof path, "%s/same.oskel", g_dir);
  const char* ev = "{\"@t\":\"2026-06-01T00:03:31Z\",\"@mt\":\"again\"}";
  const OskelId id = {0, 0x08de7fcb2d5c5980ull};
  uint8_t keys[3][16];
  memset(keys, 0, sizeof keys);
  for (int run = 0; run < 3; run++) {
    OskelLimits limits = small_limits();
    OskelStore* store = NULL;
    CHECK(store_open(TEXT(path), &limits, &store) == 0);
    if (!store) return;
    OskelWriter* w = NULL;
    CHECK(write_begin(store, &w) == 0);
    CHECK(write_put(w, TEXT("stream"), id, TEXT(ev), keys[run]) == 0);
    CHECK(write_commit(w) == 0);
    CHECK(write_end(w) == 0);
    CHECK(run_to_end(store, "exec sp_force_coalesce_all()") == 0);
    CHECK(counted_events(store) == run + 1);
    CHECK(store_close(store) == 0);
  }
  CHECK(memcmp(keys[0], keys[1], 16) != 0);
  CHECK(memcmp(keys[1], keys[2], 16) != 0);
  CHECK(memcmp(keys[0], keys[2], 16) != 0);
}

/* ---- diagnostics and process-wide settings -------------------------------------------- */

static void test_diagnostics(void) {
  /* Before any set-up there is nothing to flush. */
  CHECK(diagnostics_flush(1) == 0);
  const uint8_t* e = U8("");
  CHECK(KIND(diagnostics_init(NULL, 0, e, 0, e, 0, e, 0, 0)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `otlp_endpoint` was null.\n"));
  CHECK(KIND(diagnostics_init(e, 0, NULL, 0, e, 0, e, 0, 0)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `otlp_protocol` was null.\n"));
  CHECK(KIND(diagnostics_init(e, 0, e, 0, NULL, 0, e, 0, 0)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `otlp_headers` was null.\n"));
  CHECK(KIND(diagnostics_init(e, 0, e, 0, e, 0, NULL, 0, 0)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `otlp_resource_attributes` was null.\n"));
  const uint8_t bad[] = {0xff};
  CHECK(KIND(diagnostics_init(e, 0, bad, 1, e, 0, e, 0, 0)) == OSKEL_INTERNAL_ERROR);
  /* No endpoint (the protocol is then ignored): Ok; a second set-up changes nothing. */
  CHECK(diagnostics_init(e, 0, TEXT("grpc"), TEXT("not a list"), TEXT("service.name=host"),
                         0x100) == 0);
  CHECK(diagnostics_init(TEXT("http://127.0.0.1:1"), TEXT("http"), e, 0, e, 0, 0) == 0);
  CHECK(diagnostics_flush(1) == 0);

  static const struct {
    const char* text;
    unsigned kind;
    const char* message;
  } cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", OSKEL_OK, ""},
      {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01", OSKEL_OK, ""},
      /* An all-zero trace id or span id is the invalid id. */
      {"00-00000000000000000000000000000000-0000000000000000-00", OSKEL_INTERNAL_ERROR,
       "the input was not a valid id.\n"},
      {"00-00000000000000000000000000000000-6666666666666666-01", OSKEL_INTERNAL_ERROR,
       "the input was not a valid id.\n"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0", OSKEL_INTERNAL_ERROR,
       "traceparent headers must be 55 bytes.\n"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-011", OSKEL_INTERNAL_ERROR,
       "traceparent headers must be 55 bytes.\n"},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", OSKEL_INTERNAL_ERROR,
       "traceparent contains invalid field separators.\n"},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", OSKEL_INTERNAL_ERROR,
       "unexpected non '00' traceparent version.\n"},
      {"00-0af7651916cd43dd8448eb211c80319x-b7ad6b7169203331-01", OSKEL_INTERNAL_ERROR,
       "the input was not a valid id.\n"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333g-01", OSKEL_INTERNAL_ERROR,
       "the input was not a valid id.\n"},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0z", OSKEL_INTERNAL_ERROR,
       "invalid hex character.\n"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    OskelResult r = traceparent_set(TEXT(cases[i].text));
    CHECK(KIND(r) == cases[i].kind);
    if (cases[i].kind != OSKEL_OK) CHECK(message_is(cases[i].message));
  }
  CHECK(KIND(traceparent_set(NULL, 0)) == OSKEL_ARGUMENT_NULL);
  CHECK(message_is("argument `traceparent` was null.\n"));
  CHECK(traceparent_clear() == 0);
  CHECK(traceparent_clear() == 0);
  CHECK(set_nesting_limit(0) == 0);
  CHECK(set_nesting_limit(64) == 0);
}

/* A new nesting limit reaches only threads that have not parsed: the calling thread parsed before
 * and keeps its limit, a thread that parses for the first time afterwards takes the new one. */
static OskelStore* g_limit_store;
static unsigned g_limit_kind;
static char g_limit_message[256];
static void* parse_nested(void* arg) {
  (void)arg;
  OskelPredicate* p = NULL;
  g_limit_kind = KIND(predicate_create(g_limit_store, TEXT("((a)) = 1"), &p));
  snprintf(g_limit_message, sizeof g_limit_message, "%s", last_message());
  if (p) predicate_release(p);
  return NULL;
}

static void test_nesting_limit(OskelStore* store) {
  OskelPredicate* p = make_predicate(store, "a = 1"); /* this thread has parsed */
  if (p) predicate_release(p);
  CHECK(set_nesting_limit(1) == 0);
  p = make_predicate(store, "((a)) = 1");
  CHECK(p != NULL);
  if (p) predicate_release(p);
  g_limit_store = store;
  pthread_t t;
  CHECK(pthread_create(&t, NULL, parse_nested, NULL) == 0);
  pthread_join(t, NULL);
  CHECK(g_limit_kind != OSKEL_OK);
  CHECK(strstr(g_limit_message, "maximum expression complexity reached") != NULL);
  CHECK(set_nesting_limit(64) == 0); /* threads that parse later take a usable limit */
}

/* ---- wrong thread ------------------------------------------------------------------------ */

static OskelQuery* g_foreign_query;
static OskelWriter* g_foreign_writer;
static void* next_foreign(void* arg) {
  (void)arg;
  const uint8_t* row;
  size_t len;
  query_next(g_foreign_query, &row, &len);
  return NULL;
}
static void* end_foreign(void* arg) {
  (void)arg;
  query_end(g_foreign_query);
  return NULL;
}
static void* put_foreign(void* arg) {
  (void)arg;
  put(g_foreign_writer, "stream", 1, "{}");
  return NULL;
}
static void* write_end_foreign(void* arg) {
  (void)arg;
  write_end(g_foreign_writer);
  return NULL;
}

/* In a child process: a cursor or writer of the main thread used from another thread ends the
 * process with code 7 and the message on standard output. */
static void check_foreign(void* (*fn)(void*), int writer) {
  static int round;
  char path[320];
  snprintf(path, sizeof path, "%s/foreign%d.oskel", g_dir, round++);
  int fds[2];
  if (pipe(fds) != 0) {
    failed++;
    return;
  }
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    OskelCancellationToken* token = NULL;
    if (token_create(&token) != 0) _exit(50);
    OskelLimits limits = small_limits();
    OskelStore* store = NULL;
    if (store_open(TEXT(path), &limits, &store) != 0) _exit(54);
    if (writer) {
      if (write_begin(store, &g_foreign_writer) != 0) _exit(52);
    } else if (query_begin(store, TEXT("select name from sys_metrics"), token, &g_foreign_query) !=
               0) {
      _exit(53);
    }
    pthread_t t;
    pthread_create(&t, NULL, fn, NULL);
    pthread_join(t, NULL);
    _exit(51);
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
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  CHECK(strcmp(out, "attempted to access resource from a different thread\n") == 0);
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
    fprintf(stderr, "usage: %s path/to/liboskelc.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  LOAD(last_result, "oskel_last_result");
  LOAD(store_open, "oskel_store_open");
  LOAD(store_open_clustered, "oskel_store_open_clustered");
  LOAD(store_close, "oskel_store_close");
  LOAD(query_begin, "oskel_query_begin");
  LOAD(query_next, "oskel_query_next");
  LOAD(query_end, "oskel_query_end");
  LOAD(write_begin, "oskel_write_begin");
  LOAD(write_put, "oskel_write_put");
  LOAD(write_remove, "oskel_write_remove");
  LOAD(write_commit, "oskel_write_commit");
  LOAD(write_abort, "oskel_write_abort");
  LOAD(write_end, "oskel_write_end");
  LOAD(predicate_create, "oskel_predicate_create");
  LOAD(predicate_test, "oskel_predicate_test");
  LOAD(predicate_test_anonymous, "oskel_predicate_test_anonymous");
  LOAD(predicate_release, "oskel_predicate_release");
  LOAD(token_create, "oskel_cancellationtoken_create");
  LOAD(token_cancel, "oskel_cancellationtoken_cancel");
  LOAD(token_release, "oskel_cancellationtoken_release");
  LOAD(diagnostics_init, "oskel_diagnostics_init");
  LOAD(diagnostics_flush, "oskel_diagnostics_flush");
  LOAD(traceparent_set, "oskel_diagnostics_traceparent_set");
  LOAD(traceparent_clear, "oskel_diagnostics_traceparent_clear");
  LOAD(set_nesting_limit, "oskel_global_set_expression_nesting_limit");

  snprintf(g_dir, sizeof g_dir, "/tmp/oskelc_host_XXXXXX");
  if (!mkdtemp(g_dir)) {
    perror("mkdtemp");
    return 2;
  }
  snprintf(g_path, sizeof g_path, "%s/stem.oskel", g_dir);

  /* First, while the process runs no thread of the library: the children fork from it. */
  check_foreign(next_foreign, 0);
  check_foreign(end_foreign, 0);
  check_foreign(put_foreign, 1);
  check_foreign(write_end_foreign, 1);

  test_diagnostics();
  test_open_arguments();
  test_clustered_open();
  test_tokens();

  OskelLimits limits = small_limits();
  OskelStore* store = NULL;
  CHECK(store_open(TEXT(g_path), &limits, &store) == 0);
  if (store) {
    test_predicates(store);
    test_queries(store);
    test_writes(store);
    test_nesting_limit(store);
    test_same_instant_over_restarts();

    /* Closing while a cursor and a writer still hold the store; both end afterwards. */
    OskelCancellationToken* token = NULL;
    token_create(&token);
    OskelQuery* q = begin(store, NULL, "select name from sys_metrics");
    OskelWriter* w = NULL;
    CHECK(write_begin(store, &w) == 0);
    CHECK(store_close(store) == 0);
    if (q) CHECK(query_end(q) == 0);
    CHECK(KIND(write_end(w)) == OSKEL_INTERNAL_ERROR);
    token_release(token);
  }

  char cmd[320];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", g_dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", g_dir);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
