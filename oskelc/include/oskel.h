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
 */
#ifndef OSKEL_H
#define OSKEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t OskelResult;

/* Result kinds (the low 32 bits of an OskelResult). */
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

#define OSKEL_RESULT_KIND(r) ((uint32_t)((r) & 0xFFFFFFFFu))
#define OSKEL_RESULT_ID(r) ((uint32_t)((r) >> 32))

/* An opaque handle bound to the thread that created it (used by the test functions). */
typedef struct OskelThreadBound OskelThreadBound;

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

#ifdef __cplusplus
}
#endif

#endif /* OSKEL_H */
