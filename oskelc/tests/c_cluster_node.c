/* A cluster node for multi-process tests: loads liboskelc.so with dlopen, opens a clustered
 * store from its arguments and runs commands read from standard input, one per line:
 *   Q <query text>     runs the query; prints "ROW <json>..." per row, then "OK" or "ERR <msg>"
 *   I <tick> <count>   writes <count> events into `stream` in one transaction; "OK" or "ERR"
 *   B <tick> <count> <size>
 *                      the same, each event carrying <size> pseudo-random hexadecimal digits, so
 *                      that the store's files are about as large as the events
 *   C                  closes the store; "OK", then the process ends
 * Usage: c_cluster_node <lib> <store path> <listen uri> <key> <pfx path or ""> <password or ""> */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oskel.h"

static OskelResult (*last_result)(uint8_t*, size_t, size_t*, OskelResult*);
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
static OskelResult (*write_commit)(OskelWriter*);
static OskelResult (*write_end)(OskelWriter*);
static OskelResult (*token_create)(OskelCancellationToken**);
static OskelResult (*token_release)(OskelCancellationToken*);

#define U8(s) ((const uint8_t*)(s))

static void print_error(void) {
  static char message[8192];
  size_t len = 0;
  OskelResult stored = 0;
  if (last_result((uint8_t*)message, sizeof message - 1, &len, &stored) != 0) len = 0;
  message[len] = 0;
  for (size_t i = 0; i < len; ++i)
    if (message[i] == '\n') message[i] = ' ';
  printf("ERR %s\n", message);
}

/* With `pause` set the query stops after its first row, prints "PAUSED" and reads a line from
 * the standard input before it takes the rest, so that a test can act while its work is under
 * way. */
static void run_query(OskelStore* store, const char* text, int pause) {
  OskelCancellationToken* token = NULL;
  OskelQuery* cursor = NULL;
  if (token_create(&token) != 0) {
    print_error();
    return;
  }
  if (query_begin(store, U8(text), strlen(text), token, &cursor) != 0) {
    print_error();
    token_release(token);
    return;
  }
  for (;;) {
    const uint8_t* row = NULL;
    size_t len = 0;
    OskelResult r = query_next(cursor, &row, &len);
    if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
    if (r != 0) {
      print_error();
      query_end(cursor);
      token_release(token);
      return;
    }
    printf("ROW");
    size_t at = 0;
    while (at < len) {
      uint8_t kind = row[at++];
      if (kind != 3 || at + 4 > len) {
        printf(" -");
        continue;
      }
      uint32_t n = (uint32_t)row[at] | (uint32_t)row[at + 1] << 8 | (uint32_t)row[at + 2] << 16 |
                   (uint32_t)row[at + 3] << 24;
      at += 4;
      printf(" %.*s", (int)n, (const char*)row + at);
      at += n;
    }
    printf("\n");
    if (pause) {
      static char wait_line[256];
      pause = 0;
      printf("PAUSED\n");
      fflush(stdout);
      if (fgets(wait_line, sizeof wait_line, stdin) == NULL) break;
    }
  }
  query_end(cursor);
  token_release(token);
  printf("OK\n");
}

static void ingest(OskelStore* store, unsigned long long tick, unsigned long long count,
                   unsigned long long size) {
  OskelWriter* writer = NULL;
  if (write_begin(store, &writer) != 0) {
    print_error();
    return;
  }
  static char value[65536 + 128];
  static char noise[65536 + 1];
  static uint64_t state = 0x9E3779B97F4A7C15ull;
  if (size > 65536) size = 65536;
  for (unsigned long long i = 0; i < count; ++i) {
    for (unsigned long long k = 0; k < size; ++k) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      noise[k] = "0123456789abcdef"[state & 15];
    }
    noise[size] = 0;
    int n = size == 0 ? snprintf(value, sizeof value, "{\"@mt\":\"event %llu\",\"n\":%llu}", i, i)
                      : snprintf(value, sizeof value,
                                 "{\"@mt\":\"event %llu\",\"n\":%llu,\"noise\":\"%s\"}", i, i,
                                 noise);
    /* One timestamp per tick (30 s of 100-ns ticks); the writer numbers the events of one
     * timestamp itself. */
    OskelId id = {0, (tick + 1) * 300000000ull};
    uint8_t full_key[16];
    if (write_put(writer, U8("stream"), 6, id, U8(value), (size_t)n, full_key) != 0) {
      print_error();
      write_end(writer);
      return;
    }
  }
  if (write_commit(writer) != 0) {
    print_error();
    write_end(writer);
    return;
  }
  write_end(writer);
  printf("OK\n");
}

static void* load(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return f;
}
#define LOAD(var, name) memcpy(&(var), &(void*){load(lib, name)}, sizeof(var))

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: c_cluster_node lib store listen key pfx password\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  LOAD(last_result, "oskel_last_result");
  LOAD(store_open_clustered, "oskel_store_open_clustered");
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

  OskelLimits limits;
  memset(&limits, 0, sizeof limits);
  limits.worker_threads = 2;
  OskelStore* store = NULL;
  OskelResult r = store_open_clustered(U8(argv[2]), strlen(argv[2]), &limits, 0, U8(argv[3]),
                                       strlen(argv[3]), U8(argv[5]), strlen(argv[5]), U8(argv[6]),
                                       strlen(argv[6]), U8(argv[4]), strlen(argv[4]), &store);
  if (r != 0) {
    print_error();
    fflush(stdout);
    return 1;
  }
  printf("OPEN\n");
  fflush(stdout);
  static char line[65536];
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
    if (line[0] == 'Q' && line[1] == ' ') {
      run_query(store, line + 2, 0);
    } else if (line[0] == 'P' && line[1] == ' ') {
      run_query(store, line + 2, 1);
    } else if (line[0] == 'I' && line[1] == ' ') {
      unsigned long long tick = 0, count = 0;
      if (sscanf(line + 2, "%llu %llu", &tick, &count) == 2) {
        ingest(store, tick, count, 0);
      } else {
        printf("ERR bad ingest command\n");
      }
    } else if (line[0] == 'B' && line[1] == ' ') {
      unsigned long long tick = 0, count = 0, size = 0;
      if (sscanf(line + 2, "%llu %llu %llu", &tick, &count, &size) == 3) {
        ingest(store, tick, count, size);
      } else {
        printf("ERR bad ingest command\n");
      }
    } else if (line[0] == 'C') {
      if (store_close(store) != 0) {
        print_error();
      } else {
        printf("OK\n");
      }
      fflush(stdout);
      return 0;
    } else {
      printf("ERR unknown command\n");
    }
    fflush(stdout);
  }
  store_close(store);
  return 0;
}
