// The worker pools under ThreadSanitizer, outside R: R's own code is never
// run here (its routines are linked, never called), so every report is
// about the pools. Texts are loaded on 1 to 7 workers and their tapes read
// in order, as the main thread converts them, then the pool is ended
// midway, as an R error ends it; each tape is checked against one written
// here from the text loaded alone. One array is cut into its elements, and
// they are loaded the same way.
// Records are written from tapes on 1 to 7 workers, some written alone,
// some refused by a worker, and the run is left midway by a jump, as an R
// error leaves it; each text is checked against the one expected.
// JSON Lines go through the read pipeline on 1 to 7 workers, from a reader
// of bytes in memory, in tasks of a few lines, a line longer than a task
// among them; every line is checked in order, and the pipeline is ended
// midway too.
#include "../src/kestle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <initializer_list>

namespace {

void no_wait(void) {}

int failures = 0;

void check(bool ok, const char *what, int threads, size_t i) {
    if (ok) return;
    failures++;
    fprintf(stderr, "tsan driver: %s (threads %d, text %zu)\n", what, threads, i);
}

// ---- Records written from tapes ----

constexpr size_t records = 3000;
char expected[records][64];
size_t taken = 0;
size_t leave_at = records; // the record whose take jumps out
jmp_buf leave;

// Record i: {"id":i,"s":"r<i>"}; every 97th is not plain data (written
// alone), every 301st has a key twice (refused by the worker, then written
// alone).
bool fill(void *, size_t i, ks_tape *tape) {
    if (i % 97 == 5) return false;
    char text[32];
    int n = snprintf(text, sizeof text, "r%zu", i);
    json_int_t id = static_cast<json_int_t>(i);
    const char *second = i % 301 == 7 ? "id" : "s";
    return ks_tape_put(tape, ks_op_object, nullptr, 0) && ks_tape_put(tape, ks_op_key, "id", 2) &&
           ks_tape_put(tape, ks_op_integer, &id, sizeof id) && ks_tape_put(tape, ks_op_key, second, 1 + (second[0] == 'i')) &&
           ks_tape_put(tape, ks_op_string, text, static_cast<size_t>(n)) &&
           ks_tape_put(tape, ks_op_close, nullptr, 0);
}

void take(void *, size_t i, const char *text, size_t size) {
    if (i == leave_at) longjmp(leave, 1);
    check(i == taken, "a text is taken out of order", 0, i);
    check(size == strlen(expected[i]) && memcmp(text, expected[i], size) == 0, "a text differs", 0, i);
    taken++;
}

void alone(void *data, size_t i) {
    take(data, i, expected[i], strlen(expected[i]));
}

void run_tapes(void) {
    for (size_t i = 0; i < records; i++) {
        if (i % 97 == 5 || i % 301 == 7)
            snprintf(expected[i], sizeof expected[i], "{\"alone\":%zu}", i);
        else
            snprintf(expected[i], sizeof expected[i], "{\"id\":%zu,\"s\":\"r%zu\"}", i, i);
    }
    for (int threads = 1; threads <= 7; threads++) {
        for (size_t stop_at : {records, records / 3, size_t(300), size_t(0)}) {
            ks_tape_pool *pool = ks_tape_pool_start(threads, ks_compact_flags);
            if (pool == nullptr) {
                fprintf(stderr, "tsan driver: cannot start %d writers\n", threads);
                exit(1);
            }
            taken = 0;
            leave_at = stop_at;
            if (setjmp(leave) == 0) ks_tape_pool_run(pool, records, fill, take, alone, no_wait, nullptr);
            check(taken == stop_at, "records are missing", threads, taken);
            ks_tape_pool_end(pool);
        }
    }
}

// One array cut by the scan: each element's span is the element's text,
// strings with escaped quotes, brackets and commas included.
void run_split() {
    constexpr size_t n = 2000;
    static char doc[n * 48 + 4];
    static size_t starts[n];
    size_t used = 0;
    doc[used++] = '[';
    for (size_t i = 0; i < n; i++) {
        if (i > 0) doc[used++] = ',';
        starts[i] = used;
        used += static_cast<size_t>(snprintf(doc + used, sizeof doc - used,
                                             "{\"s\":\"\\\"],[{\\\\\",\"i\":[%zu]}", i));
    }
    doc[used++] = ']';
    ks_tape spans{nullptr, 0, 0, false};
    const auto *text = reinterpret_cast<const unsigned char *>(doc);
    check(ks_split_array(text, used, false, &spans) && spans.used == n * sizeof(ks_span),
          "the array is not cut into its elements", 0, 0);
    if (spans.used != n * sizeof(ks_span)) {
        free(spans.bytes);
        return;
    }
    const auto *cut = reinterpret_cast<const ks_span *>(spans.bytes);
    for (size_t i = 0; i < n; i++) {
        size_t end = i + 1 < n ? starts[i + 1] - 1 : used - 1;
        check(cut[i].text == text + starts[i] && cut[i].length == end - starts[i], "an element is cut wrong", 0, i);
    }
    for (int threads = 1; threads <= 7; threads += 3) {
        ks_pool *pool = ks_pool_start(cut, n, threads);
        for (size_t i = 0; pool != nullptr && i < n; i++) {
            const ks_tape *tape;
            const ks_loaded *got = ks_pool_get(pool, i, &tape, no_wait);
            check(got->status == ks_load_status::ok, "an element does not load", threads, i);
            ks_pool_done(pool, i);
        }
        ks_pool_end(pool);
    }
    free(spans.bytes);
}

// ---- The read pipeline ----

struct memory_source {
    const unsigned char *bytes;
    size_t size, at;
};

const char *read_memory(void *data, unsigned char *to, size_t n, size_t *got) {
    auto *m = static_cast<memory_source *>(data);
    size_t left = m->size - m->at;
    *got = n < left ? n : left;
    memcpy(to, m->bytes + m->at, *got);
    m->at += *got;
    return nullptr;
}

void run_lines(void) {
    constexpr size_t n = 3000;
    static char text[n * 80 + 4096];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        if (i == 1234) {
            // Longer than a task and than a block.
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "{\"long\":\""));
            memset(text + used, 'x', 3000);
            used += 3000;
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "\"}\n"));
        } else if (i % 701 == 3) {
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "{\"id\":%zu,\r\n", i));
        } else {
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "{\"id\":%zu,\"v\":[1,2]}\r\n", i));
        }
    }
    for (int workers = 1; workers <= 7; workers++) {
        // Tapes, blocks, and a check's blocks, whose tasks that are not
        // whole are loaded onto their tapes as well.
        for (int mode : {0, 1, 2})
        for (size_t stop_at : {n, n / 3, size_t(0)}) {
            bool blocks = mode > 0;
            memory_source m{reinterpret_cast<const unsigned char *>(text), used, 0};
            char report[64] = {0};
            const ks_block_options plain{false, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, mode == 2};
            ks_lines_setup setup{2, 1e300, false, 512, 2048, workers, blocks, blocks ? &plain : nullptr,
                                 reinterpret_cast<unsigned char *>(report), sizeof report, false,
                                 blocks ? 100 : 1e300, false};
            ks_lines_pipeline *p = ks_lines_start(read_memory, &m, &setup);
            if (p == nullptr) {
                fprintf(stderr, "tsan driver: cannot start a pipeline of %d workers\n", workers);
                exit(1);
            }
            size_t line = 2;
            while (line < stop_at) {
                ks_lines_task *t = ks_lines_next(p, no_wait);
                if (t == nullptr) break;
                check(t->before == static_cast<double>(line), "a task is out of order", workers, line);
                // A task's block is whole unless a line of it does not load.
                bool any_bad = false;
                for (size_t j = 0; j < t->lines; j++)
                    any_bad = any_bad || (line + j) % 701 == 3;
                check(!blocks || t->block.whole == !any_bad, "a task's block is made wrong", workers, line);
                check(!blocks || (line - 2) / 100 == (line - 2 + t->lines - 1) / 100, "a task runs past a chunk",
                      workers, line);
                bool loaded = !blocks || (mode == 2 && !t->block.whole);
                for (size_t j = 0; j < t->lines; j++, line++) {
                    bool bad = line % 701 == 3;
                    check(!loaded || (t->entries[j].status == ks_load_status::failed) == bad, "a line loads wrong",
                          workers, line);
                    check(line == 1234 ? t->lines == 1 : t->spans[j].length < 40, "a line is cut wrong",
                          workers, line);
                }
                ks_lines_done(p, t);
            }
            check(stop_at < n || line == n, "lines are missing", workers, line);
            check(!ks_lines_failed(p), "the read failed", workers, line);
            ks_lines_end(p);
        }
    }
}

// A root array through the same pipeline, its elements cut by the array's
// cutter: every element comes whole and in order, loads as the text it
// is, and the cutter's verdict is read once the threads are joined.
void run_elements(void) {
    constexpr size_t n = 3000;
    static char text[n * 80 + 8192];
    size_t used = static_cast<size_t>(snprintf(text, sizeof text, " [\n"));
    for (size_t i = 0; i < n; i++) {
        if (i > 0) used += static_cast<size_t>(snprintf(text + used, sizeof text - used, ",\n"));
        if (i == 1234) {
            // Longer than a task and than a block.
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "{\"long\":\""));
            memset(text + used, 'x', 3000);
            used += 3000;
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "\"}"));
        } else {
            // Brackets, commas and an escaped quote in a string.
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used,
                                                 "{\"id\":%zu,\"s\":\"],\\\"[\",\"v\":[1,{}]}", i));
        }
    }
    used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "]\n"));
    for (int workers = 1; workers <= 7; workers++) {
        for (bool blocks : {false, true})
        for (double wanted : {1e300, 1000.0}) {
            memory_source m{reinterpret_cast<const unsigned char *>(text), used, 0};
            char report[64] = {0};
            const ks_block_options elements{false, nullptr, nullptr, 0, 1, nullptr, nullptr, 0, false};
            ks_lines_setup setup{0, 1e300, false, 512, 2048, workers, blocks, blocks ? &elements : nullptr,
                                 reinterpret_cast<unsigned char *>(report), sizeof report, false, 1e300, false};
            ks_element_cutter cutter;
            ks_items items = ks_element_items(&cutter, wanted, 0, blocks ? 100 : 1e300);
            ks_lines_pipeline *p = ks_items_start(read_memory, &m, &setup, &items);
            if (p == nullptr) {
                fprintf(stderr, "tsan driver: cannot start a pipeline of %d workers\n", workers);
                exit(1);
            }
            size_t element = 0;
            while (ks_lines_task *t = ks_lines_next(p, no_wait)) {
                check(t->before == static_cast<double>(element), "a task is out of order", workers, element);
                check(!blocks || (t->block.whole && t->block.rows == t->lines), "a task's block is made wrong",
                      workers, element);
                check(!blocks || element / 100 == (element + t->lines - 1) / 100, "a task runs past a chunk",
                      workers, element);
                for (size_t j = 0; j < t->lines; j++, element++) {
                    check(blocks || t->entries[j].status == ks_load_status::ok, "an element loads wrong", workers,
                          element);
                    check(element == 1234 ? t->lines == 1 && t->spans[j].length > 3000 : t->spans[j].length < 60,
                          "an element is cut wrong", workers, element);
                }
                ks_lines_done(p, t);
            }
            ks_lines_end(p);
            check(element == (wanted < n ? static_cast<size_t>(wanted) : n), "elements are missing", workers,
                  element);
            check(cutter.clean && report[0] == 0, "the array is not whole", workers, element);
        }
    }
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
                const ks_tape *tape;
                const ks_loaded *got = ks_pool_get(pool, i, &tape, no_wait);
                json_error_t error;
                json_t *alone = json_loadb(texts[i], spans[i].length, JSON_REJECT_DUPLICATES | JSON_DECODE_ANY,
                                           &error);
                check((got->status == ks_load_status::failed) == (alone == nullptr),
                      "a text loads on one thread only", threads, i);
                if (got->status == ks_load_status::ok && alone != nullptr) {
                    // The worker's tape, item for item what this thread writes.
                    ks_tape mine{nullptr, 0, 0, false};
                    ks_tape_tree(&mine, alone);
                    const unsigned char *theirs = tape->bytes + got->offset;
                    check(static_cast<size_t>(ks_read_item(theirs).next - theirs) == mine.used &&
                              memcmp(theirs, mine.bytes, mine.used) == 0,
                          "the tapes differ", threads, i);
                    free(mine.bytes);
                }
                check((got->status == ks_load_status::nul) == (i % 1499 == 7), "a NUL byte is missed",
                      threads, i);
                json_decref(alone);
                ks_pool_done(pool, i);
            }
            ks_pool_end(pool);
        }
    }
    run_tapes();
    run_split();
    run_lines();
    run_elements();
    if (failures > 0) return 1;
    printf("tsan driver: the pools agree with one thread\n");
    return 0;
}
