// Worker threads that load JSON texts ahead of the main thread. Only the main
// thread calls R: the workers run Jansson on bytes that R keeps in place for
// the whole call (a protected raw vector, strings, R_alloc memory), and write
// into memory of the pool's own, from malloc: each tree written out as a
// tape and freed at once, on the thread that made it (freed elsewhere, it
// costs the allocator much more). The main thread converts the tapes in
// order while the workers load the next texts.
//
// Texts go to workers in fixed tasks of consecutive texts, task k to worker
// k % workers, into slot k % slots: what is loaded and what it makes never
// depend on the number of threads. A worker reuses a slot only once the main
// thread has converted the task in it, so at most `slots` tasks of tapes
// are alive, and no tree outlives the text it was loaded from.
//
// For a table, the workers may make a block of each task instead, its
// records sorted into typed columns (columns.cpp), which R's thread takes
// a task at a time.
//
// pool_end stops and joins every worker and frees every tape; the
// routines call it on their way out by any road (R_UnwindProtect around what
// may jump), so no thread outlives its call.
#include "kestle.h"

#include <pthread.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct worker_start;

} // namespace

struct ks_pool {
    const ks_span *spans;
    size_t n;
    size_t tasks;
    size_t slots;
    ks_loaded *entries; // slots * ks_task_texts of them
    ks_tape *tapes;     // one a slot
    ks_block *blocks;   // one a slot, when workers make blocks instead of tapes
    const ks_block_options *block_options;
    size_t *slot_task;  // the task a slot holds, or no_task
    int workers;
    int started;
    pthread_t *ids;
    worker_start *starts;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    size_t converted; // tasks the main thread has converted, in order
    bool stop;
};
static_assert(std::is_trivially_destructible_v<ks_pool>);

namespace {

struct worker_start {
    ks_pool *p;
    int index;
};

constexpr size_t no_task = static_cast<size_t>(-1);
constexpr size_t load_flags = JSON_REJECT_DUPLICATES | JSON_DECODE_ANY;

// Loads a text as ks_load would (the library's verdict, then a NUL byte
// that the library would have taken for the end of the text) and writes
// its tree onto the tape, freeing the tree on the thread that made it.
void load_one(const ks_span *span, ks_loaded *entry, ks_tape *tape) {
    entry->status = ks_load_status::ok;
    json_t *root = json_loadb(reinterpret_cast<const char *>(span->text), span->length, load_flags,
                              &entry->error);
    if (root == nullptr) {
        entry->status = ks_load_status::failed;
        return;
    }
    if (span->may_hold_nul) {
        if (const void *nul = memchr(span->text, 0, span->length)) {
            entry->status = ks_load_status::nul;
            entry->nul_offset = static_cast<size_t>(static_cast<const unsigned char *>(nul) - span->text);
        }
    }
    entry->offset = tape->used;
    if (entry->status == ks_load_status::ok && !ks_tape_tree(tape, root))
        entry->status = ks_load_status::no_memory;
    json_decref(root);
}

void *work(void *data) {
    auto *start = static_cast<worker_start *>(data);
    ks_pool *p = start->p;
    for (size_t k = static_cast<size_t>(start->index); k < p->tasks; k += static_cast<size_t>(p->workers)) {
        size_t s = k % p->slots;
        pthread_mutex_lock(&p->lock);
        while (!p->stop && p->slot_task[s] != no_task && p->slot_task[s] >= p->converted)
            pthread_cond_wait(&p->changed, &p->lock);
        bool stop = p->stop;
        pthread_mutex_unlock(&p->lock);
        if (stop) break;
        size_t first = k * ks_task_texts;
        if (p->blocks != nullptr) {
            size_t count = p->n - first < ks_task_texts ? p->n - first : ks_task_texts;
            ks_block_make(p->blocks + s, p->spans + first, count, p->block_options);
        } else {
            // The slot's last task is converted: its tape may be written over.
            ks_tape *tape = p->tapes + s;
            tape->used = 0;
            tape->failed = false;
            ks_loaded *entries = p->entries + s * ks_task_texts;
            for (size_t i = 0; i < ks_task_texts && first + i < p->n; i++)
                load_one(p->spans + first + i, entries + i, tape);
        }
        pthread_mutex_lock(&p->lock);
        p->slot_task[s] = k;
        pthread_cond_broadcast(&p->changed);
        pthread_mutex_unlock(&p->lock);
    }
    return nullptr;
}

void free_pool(ks_pool *p) {
    if (p->tapes != nullptr) {
        for (size_t s = 0; s < p->slots; s++)
            free(p->tapes[s].bytes);
    }
    if (p->blocks != nullptr) {
        for (size_t s = 0; s < p->slots; s++)
            ks_block_free(p->blocks + s);
    }
    free(p->blocks);
    free(p->entries);
    free(p->tapes);
    free(p->slot_task);
    free(p->ids);
    free(p->starts);
    free(p);
}

} // namespace

void ks_load_span(const ks_span *span, ks_loaded *entry, ks_tape *tape) {
    load_one(span, entry, tape);
}

void ks_join_workers(pthread_mutex_t *lock, pthread_cond_t *changed, bool *stop, const pthread_t *ids,
                     int started) {
    pthread_mutex_lock(lock);
    *stop = true;
    pthread_cond_broadcast(changed);
    pthread_mutex_unlock(lock);
    for (int w = 0; w < started; w++)
        pthread_join(ids[w], nullptr);
    pthread_cond_destroy(changed);
    pthread_mutex_destroy(lock);
}

void ks_pool_end(ks_pool *p) {
    if (p == nullptr) return;
    ks_join_workers(&p->lock, &p->changed, &p->stop, p->ids, p->started);
    free_pool(p);
}

namespace {

ks_pool *start_pool(const ks_span *spans, size_t n, int threads, const ks_block_options *blocks) {
    // The library's hash seed is made once, before any worker could make it.
    json_object_seed(0);
    auto *p = static_cast<ks_pool *>(calloc(1, sizeof(ks_pool)));
    if (p == nullptr) return nullptr;
    p->spans = spans;
    p->n = n;
    p->block_options = blocks;
    p->tasks = (n + ks_task_texts - 1) / ks_task_texts;
    // No more workers than tasks.
    if (static_cast<size_t>(threads) > p->tasks) threads = static_cast<int>(p->tasks);
    p->workers = threads;
    // Two tasks a worker: one being converted, one loaded ahead.
    p->slots = 2 * static_cast<size_t>(threads);
    p->entries = static_cast<ks_loaded *>(calloc(p->slots * ks_task_texts, sizeof(ks_loaded)));
    p->tapes = static_cast<ks_tape *>(calloc(p->slots, sizeof(ks_tape)));
    p->slot_task = static_cast<size_t *>(malloc(p->slots * sizeof(size_t)));
    p->ids = static_cast<pthread_t *>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
    p->starts = static_cast<worker_start *>(calloc(static_cast<size_t>(threads), sizeof(worker_start)));
    if (p->entries == nullptr || p->tapes == nullptr || p->slot_task == nullptr || p->ids == nullptr ||
        p->starts == nullptr) {
        free_pool(p);
        return nullptr;
    }
    if (blocks) {
        p->blocks = static_cast<ks_block *>(calloc(p->slots, sizeof(ks_block)));
        if (p->blocks == nullptr) {
            free_pool(p);
            return nullptr;
        }
    }
    for (size_t s = 0; s < p->slots; s++)
        p->slot_task[s] = no_task;
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->changed, nullptr);
    for (int w = 0; w < threads; w++) {
        p->starts[w] = {p, w};
        if (ks_thread_create(&p->ids[w], work, &p->starts[w]) != 0) break;
        p->started++;
    }
    // A worker that did not start would leave its tasks undone.
    if (p->started < threads) {
        ks_pool_end(p);
        return nullptr;
    }
    return p;
}

} // namespace

int ks_thread_create(pthread_t *id, void *(*run)(void *), void *data) {
    sigset_t all, before;
    sigfillset(&all);
    // A fault is raised in the thread that made it, blocked or not.
    constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int fault : faults)
        sigdelset(&all, fault);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int status = pthread_create(id, nullptr, run, data);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
}

ks_pool *ks_pool_start(const ks_span *spans, size_t n, int threads) {
    return start_pool(spans, n, threads, nullptr);
}

ks_pool *ks_pool_start_blocks(const ks_span *spans, size_t n, int threads, const ks_block_options *options) {
    return start_pool(spans, n, threads, options);
}

const ks_block *ks_pool_block(ks_pool *p, size_t k, void (*waiting)(void)) {
    const ks_tape *tape;
    ks_pool_get(p, k * ks_task_texts, &tape, waiting);
    return p->blocks + k % p->slots;
}

void ks_pool_task_done(ks_pool *p, size_t k) {
    size_t last = (k + 1) * ks_task_texts;
    ks_pool_done(p, (last < p->n ? last : p->n) - 1);
}

bool ks_wait_a_while(pthread_cond_t *changed, pthread_mutex_t *lock) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50 * 1000 * 1000;
    if (until.tv_nsec >= 1000 * 1000 * 1000) {
        until.tv_sec++;
        until.tv_nsec -= 1000 * 1000 * 1000;
    }
    return pthread_cond_timedwait(changed, lock, &until) == ETIMEDOUT;
}

// The entry of text i and its task's tape, once a worker has made them.
const ks_loaded *ks_pool_get(ks_pool *p, size_t i, const ks_tape **tape, void (*waiting)(void)) {
    size_t k = i / ks_task_texts, s = k % p->slots;
    pthread_mutex_lock(&p->lock);
    while (p->slot_task[s] != k) {
        if (ks_wait_a_while(&p->changed, &p->lock) && p->slot_task[s] != k) {
            pthread_mutex_unlock(&p->lock);
            waiting();
            pthread_mutex_lock(&p->lock);
        }
    }
    pthread_mutex_unlock(&p->lock);
    *tape = p->tapes + s;
    return p->entries + s * ks_task_texts + i % ks_task_texts;
}

void ks_pool_done(ks_pool *p, size_t i) {
    if ((i + 1) % ks_task_texts != 0 && i + 1 != p->n) return;
    pthread_mutex_lock(&p->lock);
    p->converted = i / ks_task_texts + 1;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);
}

void ks_look_for_interrupt(void) {
    R_CheckUserInterrupt();
}

namespace {

struct stop_on_jump {
    void (*stop)(void *data);
    void *data;
};
static_assert(std::is_trivially_destructible_v<stop_on_jump>);

void stop_if_jumping(void *data, Rboolean jump) {
    auto *s = static_cast<stop_on_jump *>(data);
    if (jump) s->stop(s->data);
}

} // namespace

void ks_run_stopping(SEXP cont, SEXP (*body)(void *data), void (*stop)(void *data), void *data) {
    stop_on_jump s{stop, data};
    R_UnwindProtect(body, data, stop_if_jumping, &s, cont);
}

namespace {

// until_failure: a text that fails to load ends the run (at `converted`)
// instead of being refused.
struct run {
    ks_pool *p;
    const ks_span *spans;
    size_t n;
    ks_each_tree each;
    ks_each_failure fail;
    void *data;
    bool until_failure;
    size_t converted;
};
static_assert(std::is_trivially_destructible_v<run>);

// An entry's tape, or its refusal.
const unsigned char *tape_of(const run *r, size_t i, const ks_loaded *entry, const ks_tape *tape) {
    if (entry->status == ks_load_status::ok) return tape->bytes + entry->offset;
    if (entry->status == ks_load_status::no_memory) Rf_error("cannot allocate memory to convert a JSON text");
    r->fail(r->data, i);
    if (entry->status == ks_load_status::nul) ks_stop_nul(entry->nul_offset);
    ks_stop_load(&entry->error, r->spans[i].text, r->spans[i].length);
}

// Whether the run goes on to text i: false when it ends there, unconverted.
bool goes_on(run *r, size_t i, const ks_loaded *entry) {
    if (entry->status == ks_load_status::ok || !r->until_failure) return true;
    r->converted = i;
    return false;
}

SEXP convert_loaded(void *data) {
    auto *r = static_cast<run *>(data);
    for (size_t i = 0; i < r->n; i++) {
        const ks_tape *tape;
        const ks_loaded *entry = ks_pool_get(r->p, i, &tape, ks_look_for_interrupt);
        if (!goes_on(r, i, entry)) return R_NilValue;
        r->each(r->data, i, tape_of(r, i, entry, tape));
        ks_pool_done(r->p, i);
    }
    return R_NilValue;
}

void end_pool(void *data) {
    auto *r = static_cast<run *>(data);
    ks_pool_end(r->p);
    r->p = nullptr;
}

} // namespace

namespace {

void load_on_threads(run *r, int threads) {
    // Made before any worker starts: R may fail to make it.
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    if (threads > 1 && r->n > ks_task_texts) r->p = ks_pool_start(r->spans, r->n, threads);
    if (r->p == nullptr) {
        // One thread: the tape is held, so that a jump cannot leak it.
        ks_tape *tape;
        Rf_protect(ks_tape_holder(&tape));
        for (size_t i = 0; i < r->n; i++) {
            ks_loaded entry;
            tape->used = 0;
            load_one(r->spans + i, &entry, tape);
            if (!goes_on(r, i, &entry)) break;
            r->each(r->data, i, tape_of(r, i, &entry, tape));
        }
        Rf_unprotect(2);
        return;
    }
    ks_run_stopping(cont, convert_loaded, end_pool, r);
    Rf_unprotect(1);
    ks_pool_end(r->p);
}

} // namespace

void ks_load_on_threads(const ks_span *spans, size_t n, int threads, ks_each_tree each,
                        ks_each_failure fail, void *data) {
    run r{nullptr, spans, n, each, fail, data, false, n};
    load_on_threads(&r, threads);
}

size_t ks_load_until_failure(const ks_span *spans, size_t n, int threads, ks_each_tree each, void *data) {
    run r{nullptr, spans, n, each, nullptr, data, true, n};
    load_on_threads(&r, threads);
    return r.converted;
}

void ks_load_elements_on_threads(SEXP x, R_xlen_t from, R_xlen_t to, int threads,
                                 ks_each_tree each, ks_each_failure fail, void *data) {
    R_CheckUserInterrupt();
    const void *scratch = vmaxget();
    R_xlen_t n = to - from < ks_texts_at_once ? to - from : ks_texts_at_once;
    auto *spans = reinterpret_cast<ks_span *>(R_alloc(static_cast<size_t>(n), sizeof(ks_span)));
    // An element that cannot be read is refused in its turn, after the
    // elements before it, as one thread refuses it.
    R_xlen_t ready = 0;
    while (ready < n && ks_element_span(x, from + ready, spans + ready))
        ready++;
    ks_load_on_threads(spans, static_cast<size_t>(ready), threads, each, fail, data);
    if (ready < n) {
        fail(data, static_cast<size_t>(ready));
        ks_stop_element(x, from + ready);
    }
    vmaxset(scratch);
}

int ks_threads_arg(SEXP threads) {
    int n = Rf_asInteger(threads);
    if (n == NA_INTEGER || n < 1) Rf_error("internal: threads must be a positive count");
    return n;
}

// The cores this process may run on: fewer than the machine's under
// taskset, a cpuset or a container's share of them, which is what a
// default count of threads must fit. NA where the system does not say.
SEXP ks_usable_cores(void) {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return Rf_ScalarInteger(CPU_COUNT(&set));
#endif
    return Rf_ScalarInteger(NA_INTEGER);
}
