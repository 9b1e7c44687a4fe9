// The worker pool under ThreadSanitizer, outside R: R's own code is never
// run here (its routines are linked, never called), so every report is
// about the pool. Texts are loaded on 1 to 7 workers and read in order, as
// the main thread converts them, then the pool is ended midway, as an R
// error ends it; each tree is checked against one loaded here alone.
#include "../src/kestle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

void no_wait(void) {}

int failures = 0;

void check(bool ok, const char *what, int threads, size_t i) {
    if (ok) return;
    failures++;
    fprintf(stderr, "tsan driver: %s (threads %d, text %zu)\n", what, threads, i);
}

} // namespace

int main() {
    constexpr size_t n = 5000;
    static char texts[n][96];
    static ks_span spans[n];
    for (size_t i = 0; i < n; i++) {
        // Some texts the library refuses, some with a NUL it would miss.
        if (i % 997 == 5)
            snprintf(texts[i], sizeof texts[i], "{\"id\":%zu,", i);
        else
            snprintf(texts[i], sizeof texts[i], "{\"id\":%zu,\"v\":[%zu.5,\"s%zu\",true]}", i, i, i % 7);
        size_t length = strlen(texts[i]);
        if (i % 1499 == 7) {
            // The library drops a NUL after a number and reports success.
            memcpy(texts[i], "1\0 ", 4);
            length = 3;
        }
        spans[i] = {reinterpret_cast<const unsigned char *>(texts[i]), length, true};
    }
    for (int threads = 1; threads <= 7; threads++) {
        for (size_t stop_at : {n, n / 3, size_t(300), size_t(0)}) {
            ks_pool *pool = ks_pool_start(spans, n, threads);
            if (pool == nullptr) {
                fprintf(stderr, "tsan driver: cannot start %d workers\n", threads);
                return 1;
            }
            for (size_t i = 0; i < stop_at; i++) {
                const ks_loaded *got = ks_pool_get(pool, i, no_wait);
                json_error_t error;
                json_t *alone = json_loadb(texts[i], spans[i].length, JSON_REJECT_DUPLICATES | JSON_DECODE_ANY,
                                           &error);
                check((got->root == nullptr) == (alone == nullptr), "a text loads on one thread only",
                      threads, i);
                if (got->root != nullptr && alone != nullptr)
                    check(json_equal(got->root, alone), "the trees differ", threads, i);
                check((got->status == ks_load_status::nul) == (i % 1499 == 7), "a NUL byte is missed",
                      threads, i);
                json_decref(alone);
                ks_pool_done(pool, i);
            }
            ks_pool_end(pool);
        }
    }
    if (failures > 0) return 1;
    printf("tsan driver: the pool agrees with one thread\n");
    return 0;
}
