/* A host built against an installed liboskelc, with nothing from the build tree on its paths:
 * opens a store in the folder it is given, writes one event, counts it with a query and tests a
 * predicate, all through the installed header and library. */
#include <stdio.h>
#include <string.h>

#include <oskel.h>

static int fail(const char* what, OskelResult r) {
  uint8_t msg[512];
  size_t len = 0;
  OskelResult last = 0;
  oskel_last_result(msg, sizeof msg, &len, &last);
  if (len > sizeof msg) len = sizeof msg;
  fprintf(stderr, "%s failed (%u): %.*s\n", what, (unsigned)(r & 0xffffffffu), (int)len, msg);
  return 1;
}

#define S(text) (const uint8_t*)(text), strlen(text)

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: install_host DIR\n");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/host.oskel", argv[1]);

  OskelLimits limits;
  memset(&limits, 0, sizeof limits);
  limits.worker_threads = 2;
  OskelStore* store = NULL;
  OskelResult r = oskel_store_open(S(path), &limits, &store);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("open", r);

  OskelWriter* writer = NULL;
  r = oskel_write_begin(store, &writer);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("write_begin", r);
  /* An event id carries its time in the high half; the store fills the low half. */
  OskelId id = {0, 0x08dc6a0000000001ull};
  uint8_t key[16];
  const char* event = "{\"@t\":\"2024-05-01T10:00:00Z\",\"@mt\":\"hello\",\"n\":1}";
  r = oskel_write_put(writer, S("stream"), id, S(event), key);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("write_put", r);
  r = oskel_write_commit(writer);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("write_commit", r);
  oskel_write_end(writer);

  OskelCancellationToken* token = NULL;
  r = oskel_cancellationtoken_create(&token);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("token", r);
  OskelQuery* query = NULL;
  r = oskel_query_begin(store, S("select count(*) from stream"), token, &query);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("query_begin", r);
  const uint8_t* row = NULL;
  size_t row_len = 0;
  r = oskel_query_next(query, &row, &row_len);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("query_next", r);
  printf("%.*s\n", (int)row_len, (const char*)row);
  oskel_query_end(query);
  oskel_cancellationtoken_release(token);

  OskelPredicate* predicate = NULL;
  r = oskel_predicate_create(store, S("n = 1"), &predicate);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("predicate_create", r);
  uint8_t is_match = 0;
  r = oskel_predicate_test_anonymous(predicate, S("{\"n\":1}"), &is_match);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("predicate_test", r);
  printf("match %u\n", (unsigned)is_match);
  oskel_predicate_release(predicate);

  r = oskel_store_close(store);
  if ((r & 0xffffffffu) != OSKEL_OK) return fail("close", r);
  return 0;
}
