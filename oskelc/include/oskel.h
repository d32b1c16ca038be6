/*
 * oskel: the C interface of liboskelc.so.
 *
 * Every function returns an OskelResult: the result kind in the low 32 bits and the result's id
 * in the high 32 bits. Success kinds are OSKEL_OK and OSKEL_DONE (id 0); every other kind is an
 * error with a fresh id. The message of the calling thread's latest result is read with
 * oskel_last_result; results are per thread and invisible to other threads.
 *
 * Handles created by oskel_query_begin, oskel_write_begin and oskel_test_alloc_thread_bound are
 * bound to their creating thread: using them from any other thread ends the process.
 *
 * Writes (oskel_write_put) take the JSON form the store keeps as it is given, so they accept only
 * that form: one object, no white space between tokens ({"a":1}, not {"a": 1}), no number with an
 * exponent (1500, not 1.5e3), valid UTF-8; anything else is refused with OSKEL_INTERNAL_ERROR.
 * (Python's json.dumps needs separators=(",", ":").) An event's id carries its time in the high
 * half, 100-nanosecond ticks since 0001-01-01T00:00:00Z, and 0 in the low half.
 *
 * docs/c-interface.md describes every call, the row format, record ids, series, collections,
 * cancellation, limits and diagnostics, with a complete host; docs/uql.md the query language.
 */
#ifndef OSKEL_H
#define OSKEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t OskelResult;

/*
 * Result kinds (the low 32 bits of an OskelResult). OSKEL_IO_ERROR reports a file or network
 * operation that failed, and also a damaged store file: an ingest buffer, a stable or column span
 * or the metadata file whose bytes break their format.
 */
#define OSKEL_OK 0u
#define OSKEL_DONE 1u
#define OSKEL_BUFFER_TOO_SMALL 2u
#define OSKEL_OPERATION_CANCELED 3u
#define OSKEL_SYNTAX_ERROR 4u
#define OSKEL_VALIDATION_ERROR 5u
#define OSKEL_CAPACITY_ERROR 6u
#define OSKEL_EXHAUSTED_ERROR 7u
#define OSKEL_ARGUMENT_NULL 8u
#define OSKEL_INTERNAL_ERROR 9u
#define OSKEL_PANIC 10u
#define OSKEL_IO_ERROR 11u
#define OSKEL_ARGUMENT_OUT_OF_RANGE 12u
#define OSKEL_INVALID_OPERATION 13u

#define OSKEL_RESULT_KIND(r) ((uint32_t)((r)&0xFFFFFFFFu))
#define OSKEL_RESULT_ID(r) ((uint32_t)((r) >> 32))

/* An opaque handle bound to the thread that created it (used by the test functions). */
typedef struct OskelThreadBound OskelThreadBound;

/* An open store. Not bound to a thread: any thread may use it. */
typedef struct OskelStore OskelStore;
/* A running query (a cursor over its rows); bound to the thread that began it. */
typedef struct OskelQuery OskelQuery;
/* A writer; bound to the thread that began it. */
typedef struct OskelWriter OskelWriter;
/* A compiled predicate. Not bound to a thread; tests of one predicate run one at a time. */
typedef struct OskelPredicate OskelPredicate;
/* A cancellation token. Not bound to a thread. */
typedef struct OskelCancellationToken OskelCancellationToken;

/*
 * A 128-bit record id, passed by value as two unsigned 64-bit halves, the low half first
 * (id = high * 2^64 + low). On x86-64 Linux it travels in two registers, as an unsigned
 * __int128 would.
 */
typedef struct OskelId {
  uint64_t low;
  uint64_t high;
} OskelId;

/*
 * The limits a store opens with: 32 bytes, natural alignment. For the first five value fields 0
 * selects the store's default; coalesce_time_ms is always used as given (0 is a span of zero).
 */
typedef struct OskelLimits {
  /* Offset 0: bytes the store sizes itself by (0: the physical memory). */
  uint64_t memory_limit;
  /* Offset 8: nonzero lowers the priority of the managed thread pool's threads. */
  uint8_t deprioritize_threads;
  /* Offset 9: not read. */
  uint8_t padding[3];
  /* Offset 12: worker threads (0: the physical core count). */
  uint32_t worker_threads;
  /* Offset 16: memory budget of one query, in bytes (0: memory / cores within 50..200 MiB). */
  uint32_t query_memory_budget;
  /* Offset 20: jobs run at the same time (0: max(5, cores / 3)). */
  uint32_t max_active_jobs;
  /* Offset 24: the time span of sp_coalesce_next, in milliseconds. */
  uint64_t coalesce_time_ms;
} OskelLimits;

/*
 * Reads the calling thread's latest result. Writes the stored result through `result` and the
 * message length through `actual_message_len`; copies the message (no terminating NUL) into
 * `message_buf` when `buf_len` is large enough, else returns OSKEL_BUFFER_TOO_SMALL and keeps the
 * stored result so that the call can be repeated with a larger buffer.
 */
OskelResult oskel_last_result(uint8_t* message_buf, size_t buf_len, size_t* actual_message_len,
                              OskelResult* result);

/* Test functions: a success, an internal error ("A test error") and an intercepted panic. */
OskelResult oskel_test_ok(void);
OskelResult oskel_test_error(void);
OskelResult oskel_test_panic(void);

/* Test functions for thread-bound handles: create, access (adds 1 to a counter) and free. */
OskelResult oskel_test_alloc_thread_bound(OskelThreadBound** thread_bound);
OskelResult oskel_test_access_thread_bound(OskelThreadBound* thread_bound);
OskelResult oskel_test_drop_thread_bound(OskelThreadBound* thread_bound);

/*
 * Opens the store whose file is `path` (UTF-8, `path_len` bytes), for example
 * "/var/data/events/stem.oskel"; the file and its directory's data files are created when
 * absent. On success *store receives the handle, which oskel_store_close releases.
 */
OskelResult oskel_store_open(const uint8_t* path, size_t path_len, const OskelLimits* limits,
                             OskelStore** store);

/*
 * Opens the store as one node of a cluster. The authentication key (raw bytes, not text) must
 * not be empty: it is what the nodes prove each other's identity with. An empty PFX path or
 * password means none. The key and the password never appear in a message.
 */
OskelResult oskel_store_open_clustered(
    const uint8_t* path, size_t path_len, const OskelLimits* limits, uint64_t leader_job_delay_ms,
    const uint8_t* listen_endpoint, size_t listen_endpoint_len, const uint8_t* listen_pfx_path,
    size_t listen_pfx_path_len, const uint8_t* listen_pfx_password, size_t listen_pfx_password_len,
    const uint8_t* authentication_key, size_t authentication_key_len, OskelStore** store);

/*
 * Closes the store (also while cursors and writers hold it) and frees the handle. From then on
 * the cursors and writers of the store refuse their calls with "the store is in an invalid state
 * Closed." (an abort still discards a writer's transaction); end them as usual. The store can be
 * opened again once none of its writers holds a transaction: at once, or when the last of them
 * is ended (or has its commit refused).
 */
OskelResult oskel_store_close(OskelStore* store);

/*
 * Starts the query `text` and hands out a cursor bound to the calling thread. The token is
 * required; the query keeps its own reference to it.
 */
OskelResult oskel_query_begin(OskelStore* store, const uint8_t* text, size_t text_len,
                              OskelCancellationToken* cancel, OskelQuery** cursor);

/*
 * The next row: OSKEL_OK with *row_buf and *row_len set, or OSKEL_DONE (outputs untouched) when
 * no row is left. The bytes stay valid until the next call on this cursor. Row format, per
 * column in order: one kind byte, 1 for an absent value (nothing follows) or 3 for a value,
 * followed by its JSON text's byte length (unsigned 32-bit little-endian) and the text. There is
 * no column count, name or terminator.
 */
OskelResult oskel_query_next(OskelQuery* cursor, const uint8_t** row_buf, size_t* row_len);

/* Ends the query and frees the cursor. */
OskelResult oskel_query_end(OskelQuery* cursor);

/* Creates a writer bound to the calling thread. */
OskelResult oskel_write_begin(OskelStore* store, OskelWriter** writer);

/*
 * Puts the JSON object `value` with `id` into the object named `name` (`stream`, `series` or a
 * document collection); *full_key receives the 16-byte key it was stored under. `stream` and
 * `series` take an id whose high half is the timestamp in ticks and whose low half is 0: the
 * store numbers the records of one timestamp there itself (the number is in *full_key). An id
 * with another low half is refused with OSKEL_ARGUMENT_OUT_OF_RANGE; nothing is written, and the
 * writer and what it wrote before stay usable.
 */
OskelResult oskel_write_put(OskelWriter* writer, const uint8_t* name, size_t name_len, OskelId id,
                            const uint8_t* value, size_t value_len, uint8_t* full_key);

/* Removes the record `id` from the document collection `name`. */
OskelResult oskel_write_remove(OskelWriter* writer, const uint8_t* name, size_t name_len,
                               OskelId id);

/* Commits (aborts) what the writer wrote since its last commit or abort. */
OskelResult oskel_write_commit(OskelWriter* writer);
OskelResult oskel_write_abort(OskelWriter* writer);

/*
 * Frees the writer, discarding what was neither committed nor aborted. Returns
 * OSKEL_INTERNAL_ERROR when the writer was never committed or aborted (it is freed all the
 * same).
 */
OskelResult oskel_write_end(OskelWriter* writer);

/* Compiles the filter expression `text`. */
OskelResult oskel_predicate_create(OskelStore* store, const uint8_t* text, size_t text_len,
                                   OskelPredicate** predicate);

/*
 * Tests the JSON document `value` (with the record id `id`, or none) against the predicate;
 * *is_match receives 1 when the expression is the boolean true, else 0.
 */
OskelResult oskel_predicate_test(OskelPredicate* predicate, OskelId id, const uint8_t* value,
                                 size_t value_len, uint8_t* is_match);
OskelResult oskel_predicate_test_anonymous(OskelPredicate* predicate, const uint8_t* value,
                                           size_t value_len, uint8_t* is_match);
OskelResult oskel_predicate_release(OskelPredicate* predicate);

/* Cancellation tokens: created not cancelled; once cancelled they stay cancelled. */
OskelResult oskel_cancellationtoken_create(OskelCancellationToken** token);
OskelResult oskel_cancellationtoken_cancel(OskelCancellationToken* token);
OskelResult oskel_cancellationtoken_release(OskelCancellationToken* token);

/*
 * Sets up the export of the engine's diagnostics, once per process (later calls change nothing).
 * An empty endpoint exports nothing. Otherwise OTLP over HTTP with JSON bodies: events are posted
 * to the endpoint followed by "/v1/logs" (the text is joined unchanged). "grpc" as the protocol
 * exports OTLP over gRPC to the endpoint itself, the headers as call metadata. Headers and
 * resource attributes are "key=value" lists separated by ","; a list that does not parse is
 * empty. The low byte of internal_diagnostics, nonzero, reports the export's own problems on
 * standard error (never the headers). Texts not given are passed as non-null pointers with
 * length 0.
 */
OskelResult oskel_diagnostics_init(const uint8_t* otlp_endpoint, size_t otlp_endpoint_len,
                                   const uint8_t* otlp_protocol, size_t otlp_protocol_len,
                                   const uint8_t* otlp_headers, size_t otlp_headers_len,
                                   const uint8_t* otlp_resource_attributes,
                                   size_t otlp_resource_attributes_len,
                                   int32_t internal_diagnostics);

/* Waits until what is buffered has been exported, or the time-out has passed. Always Ok. */
OskelResult oskel_diagnostics_flush(uint32_t timeout_seconds);

/* Sets (clears) the calling thread's W3C traceparent, to which later diagnostics belong. */
OskelResult oskel_diagnostics_traceparent_set(const uint8_t* traceparent, size_t traceparent_len);
OskelResult oskel_diagnostics_traceparent_clear(void);

/*
 * Sets the process-wide expression nesting limit. Each thread reads it the first time it parses
 * an expression and keeps that value.
 */
OskelResult oskel_global_set_expression_nesting_limit(size_t limit);

#ifdef __cplusplus
}
#endif

#endif /* OSKEL_H */
