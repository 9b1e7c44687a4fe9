// Records of a list written by worker threads. Only the main thread calls R:
// it walks each record and writes what the record holds onto a tape, plain
// bytes of its own (text already UTF-8, numbers as they are written); the
// workers build each record's tree from the tape through Jansson, dump it
// into their task's buffer and free it, all on one thread (a tree freed on
// another thread costs the allocator more). The main thread takes the texts
// in record order.
//
// The tape holds only what is plainly written: scalars, vectors, lists,
// names. A record with anything else in it (a refusal, a data frame, a
// classed object) is written by the one-thread encoder instead, and so is a
// record a worker could not write (text not UTF-8, a duplicate key): every
// refusal is the one-thread encoder's own. Before it writes a record, every
// earlier record has been taken, so the first refused record in order is
// the one refused, for any number of threads.
//
// On every road out, the pool's end stops and joins the workers and frees
// every tape and buffer (R_UnwindProtect around what may jump), so no
// thread outlives its call.
#include "kestle.h"

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool put_op(ks_tape *g, ks_tape_op op) {
    if (!ks_tape_room(g, 1)) return false;
    g->bytes[g->used++] = op;
    return true;
}

template <typename T> bool put_value(ks_tape *g, ks_tape_op op, T value) {
    if (!ks_tape_room(g, 1 + sizeof value)) return false;
    g->bytes[g->used++] = op;
    memcpy(g->bytes + g->used, &value, sizeof value);
    g->used += sizeof value;
    return true;
}

bool put_text(ks_tape *g, ks_tape_op op, const char *text, size_t length) {
    if (length > UINT32_MAX || !ks_tape_room(g, 5 + length)) return false;
    auto n = static_cast<std::uint32_t>(length);
    g->bytes[g->used++] = op;
    memcpy(g->bytes + g->used, &n, sizeof n);
    memcpy(g->bytes + g->used + sizeof n, text, length);
    g->used += sizeof n + length;
    return true;
}

// ---- The main thread: records onto the tape ----

// Whether a list's only attribute is its names.
bool only_names(SEXP x) {
#if R_VERSION < R_Version(4, 5, 0)
    SEXP attributes = ATTRIB(x);
    return TAG(attributes) == R_NamesSymbol && CDR(attributes) == R_NilValue;
#else
    SEXP call = Rf_protect(Rf_lang2(Rf_install("attributes"), x));
    SEXP names = Rf_getAttrib(Rf_protect(Rf_eval(call, R_BaseEnv)), R_NamesSymbol);
    bool only = XLENGTH(names) == 1 && strcmp(R_CHAR(STRING_ELT(names, 0)), "names") == 0;
    Rf_unprotect(2);
    return only;
#endif
}

// Element i of an atomic vector; false for what is refused (NA, NaN, text
// that cannot be UTF-8).
bool tape_scalar(ks_tape *g, SEXP x, R_xlen_t i, bool wide) {
    switch (TYPEOF(x)) {
    case LGLSXP: {
        int v = LOGICAL(x)[i];
        return v != NA_LOGICAL && put_op(g, v ? ks_op_true : ks_op_false);
    }
    case INTSXP: {
        int v = INTEGER(x)[i];
        return v != NA_INTEGER && put_value(g, ks_op_integer, static_cast<json_int_t>(v));
    }
    case REALSXP: {
        if (wide) {
            long long v;
            memcpy(&v, REAL(x) + i, sizeof v);
            return v != LLONG_MIN && put_value(g, ks_op_integer, static_cast<json_int_t>(v));
        }
        double v = REAL(x)[i];
        return R_finite(v) && put_value(g, ks_op_real, v);
    }
    case STRSXP: {
        SEXP s = STRING_ELT(x, i);
        ks_text utf8;
        return s != NA_STRING && Rf_getCharCE(s) != CE_BYTES && ks_utf8_text(s, &utf8) &&
               put_text(g, ks_op_string, utf8.bytes, utf8.length);
    }
    default:
        return false;
    }
}

bool tape_value(ks_tape *g, SEXP x, int depth) {
    bool wide = false;
    if (Rf_isObject(x)) {
        if (!ks_is_integer64(x)) return false;
        wide = true;
    }
    switch (TYPEOF(x)) {
    case NILSXP:
        return put_op(g, ks_op_null);
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case STRSXP: {
        if (!wide && ks_any_attrib(x)) return false;
        R_xlen_t n = XLENGTH(x);
        if (n == 1) return tape_scalar(g, x, 0, wide);
        if (depth >= ks_max_depth || !put_op(g, ks_op_array)) return false;
        for (R_xlen_t i = 0; i < n; i++)
            if (!tape_scalar(g, x, i, wide)) return false;
        return put_op(g, ks_op_close);
    }
    case VECSXP: {
        if (depth >= ks_max_depth) return false;
        R_xlen_t n = XLENGTH(x);
        SEXP names = Rf_getAttrib(x, R_NamesSymbol);
        if (ks_any_attrib(x) && (names == R_NilValue || !only_names(x))) return false;
        if (names == R_NilValue) {
            if (!put_op(g, ks_op_array)) return false;
            for (R_xlen_t i = 0; i < n; i++)
                if (!tape_value(g, VECTOR_ELT(x, i), depth + 1)) return false;
            return put_op(g, ks_op_close);
        }
        if (XLENGTH(names) != n || !put_op(g, ks_op_object)) return false;
        for (R_xlen_t i = 0; i < n; i++) {
            SEXP name = STRING_ELT(names, i);
            ks_text utf8;
            if (name == NA_STRING || Rf_getCharCE(name) == CE_BYTES || !ks_utf8_text(name, &utf8) ||
                !put_text(g, ks_op_key, utf8.bytes, utf8.length) ||
                !tape_value(g, VECTOR_ELT(x, i), depth + 1))
                return false;
        }
        return put_op(g, ks_op_close);
    }
    default:
        return false;
    }
}

// ---- The workers: tapes to text ----

struct tape_slot {
    ks_tape tape;
    ks_tape out;
    size_t first; // the record of the task's first
    size_t count;
    size_t ends[ks_task_texts]; // where each text ends in out
    size_t written;             // texts written: count, or the first that could not be
};
static_assert(std::is_trivially_destructible_v<tape_slot>);

template <typename T> T read_value(const unsigned char **at) {
    T value;
    memcpy(&value, *at, sizeof value);
    *at += sizeof value;
    return value;
}

// Hands value to the container on top of the stack (or makes it the root);
// false when the library refuses it: text or a key not UTF-8, a key twice.
bool attach(json_t **stack, int top, json_t **root, const char **key, size_t *key_length,
            json_t *value) {
    if (value == nullptr) return false;
    if (top < 0) {
        *root = value;
        return true;
    }
    json_t *parent = stack[top];
    if (json_is_array(parent)) return json_array_append_new(parent, value) == 0;
    if (json_object_getn(parent, *key, *key_length) != nullptr) {
        json_decref(value);
        return false;
    }
    return (ks_is_ascii(*key, *key_length)
                ? json_object_setn_new_nocheck(parent, *key, *key_length, value)
                : json_object_setn_new(parent, *key, *key_length, value)) == 0;
}

// Moves past the rest of a record on the tape.
const unsigned char *skip_record(const unsigned char *p) {
    while (*p != ks_op_end) {
        auto op = static_cast<ks_tape_op>(*p++);
        if (op == ks_op_integer || op == ks_op_real) p += 8;
        // read_value moves past the length itself; the text follows.
        if (op == ks_op_string || op == ks_op_key) p += read_value<std::uint32_t>(&p);
    }
    return p + 1;
}

// Builds one record's tree from the tape at *at (moved past its end), or
// nullptr when the library refuses a part of it; *precisions is narrowed to
// what its reals allow.
json_t *build_record(const unsigned char **at, unsigned *precisions) {
    json_t *stack[ks_max_depth + 1];
    int top = -1;
    json_t *root = nullptr;
    const char *key = nullptr;
    size_t key_length = 0;
    const unsigned char *p = *at;
    while (*p != ks_op_end) {
        auto op = static_cast<ks_tape_op>(*p++);
        json_t *value = nullptr;
        switch (op) {
        case ks_op_null:
            value = json_null();
            break;
        case ks_op_true:
            value = json_true();
            break;
        case ks_op_false:
            value = json_false();
            break;
        case ks_op_integer:
            value = json_integer(read_value<json_int_t>(&p));
            break;
        case ks_op_real:
            value = ks_finite_number(read_value<double>(&p), precisions);
            break;
        case ks_op_string:
        case ks_op_key: {
            auto n = read_value<std::uint32_t>(&p);
            const char *text = reinterpret_cast<const char *>(p);
            p += n;
            if (op == ks_op_key) {
                key = text;
                key_length = n;
                continue;
            }
            value = ks_is_ascii(text, n) ? json_stringn_nocheck(text, n) : json_stringn(text, n);
            break;
        }
        case ks_op_array:
            value = json_array();
            break;
        case ks_op_object:
            value = json_object();
            break;
        case ks_op_close:
            top--;
            continue;
        case ks_op_end:
            break;
        }
        // The library takes the value even when it refuses it.
        if (!attach(stack, top, &root, &key, &key_length, value)) {
            json_decref(root);
            *at = skip_record(p);
            return nullptr;
        }
        if (op == ks_op_array || op == ks_op_object) stack[++top] = value;
    }
    *at = p + 1;
    return root;
}

// Writes the texts of a slot's records, until one cannot be written.
void write_texts(tape_slot *slot, size_t flags) {
    const unsigned char *at = slot->tape.bytes;
    slot->out.used = 0;
    slot->written = 0;
    for (size_t i = 0; i < slot->count; i++) {
        unsigned precisions = ks_any_precision;
        json_t *root = build_record(&at, &precisions);
        if (root == nullptr) return;
        // Each record's reals as short as they themselves allow.
        size_t record_flags = ks_with_precision(flags, precisions);
        size_t size = json_dumpb(root, nullptr, 0, record_flags);
        bool ok = size > 0 && size <= static_cast<size_t>(INT_MAX) && ks_tape_room(&slot->out, size);
        if (ok)
            json_dumpb(root, reinterpret_cast<char *>(slot->out.bytes) + slot->out.used, size, record_flags);
        json_decref(root);
        if (!ok) return;
        slot->out.used += size;
        slot->ends[i] = slot->out.used;
        slot->written = i + 1;
    }
}

} // namespace

struct ks_tape_pool {
    tape_slot *slots;
    size_t *slot_written; // the task whose texts a slot holds, or no_task
    size_t count;         // slots
    size_t flags;
    size_t handed;  // tasks handed to the workers, in order
    size_t claimed; // tasks a worker has taken
    bool stop;
    int started;
    pthread_t *ids;
    pthread_mutex_t lock;
    pthread_cond_t changed;
};
static_assert(std::is_trivially_destructible_v<ks_tape_pool>);

namespace {

constexpr size_t no_task = static_cast<size_t>(-1);

void *tape_work(void *data) {
    auto *p = static_cast<ks_tape_pool *>(data);
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!p->stop && p->claimed >= p->handed)
            pthread_cond_wait(&p->changed, &p->lock);
        if (p->stop) break;
        size_t k = p->claimed++;
        pthread_mutex_unlock(&p->lock);
        write_texts(p->slots + k % p->count, p->flags);
        pthread_mutex_lock(&p->lock);
        p->slot_written[k % p->count] = k;
        pthread_cond_broadcast(&p->changed);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

void free_pool(ks_tape_pool *p) {
    if (p->slots != nullptr) {
        for (size_t s = 0; s < p->count; s++) {
            free(p->slots[s].tape.bytes);
            free(p->slots[s].out.bytes);
        }
    }
    free(p->slots);
    free(p->slot_written);
    free(p->ids);
    free(p);
}

} // namespace

void ks_tape_pool_end(ks_tape_pool *p) {
    if (p == nullptr) return;
    ks_join_workers(&p->lock, &p->changed, &p->stop, p->ids, p->started);
    free_pool(p);
}

ks_tape_pool *ks_tape_pool_start(int threads, size_t flags) {
    // The library's hash seed is made once, before any worker could make it.
    json_object_seed(0);
    auto *p = static_cast<ks_tape_pool *>(calloc(1, sizeof(ks_tape_pool)));
    if (p == nullptr) return nullptr;
    // Two tasks a worker: one being written, one filled ahead.
    p->count = 2 * static_cast<size_t>(threads);
    p->flags = flags;
    p->slots = static_cast<tape_slot *>(calloc(p->count, sizeof(tape_slot)));
    p->slot_written = static_cast<size_t *>(malloc(p->count * sizeof(size_t)));
    p->ids = static_cast<pthread_t *>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
    if (p->slots == nullptr || p->slot_written == nullptr || p->ids == nullptr) {
        free_pool(p);
        return nullptr;
    }
    for (size_t s = 0; s < p->count; s++)
        p->slot_written[s] = no_task;
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->changed, nullptr);
    for (int w = 0; w < threads; w++) {
        if (ks_thread_create(&p->ids[w], tape_work, p) != 0) break;
        p->started++;
    }
    if (p->started == 0) {
        ks_tape_pool_end(p);
        return nullptr;
    }
    return p;
}

// ---- The main thread: the run ----

namespace {

struct tape_run {
    ks_tape_pool *pool;
    size_t n;
    ks_tape_fill fill;
    ks_take_each take;
    ks_write_alone alone;
    void (*look)(void);
    void *data;
    size_t filling; // the task being filled
    size_t taken;   // tasks taken, in order
};
static_assert(std::is_trivially_destructible_v<tape_run>);

void wait_written(const tape_run *r, size_t k) {
    ks_tape_pool *p = r->pool;
    size_t s = k % p->count;
    pthread_mutex_lock(&p->lock);
    while (p->slot_written[s] != k) {
        if (ks_wait_a_while(&p->changed, &p->lock) && p->slot_written[s] != k) {
            pthread_mutex_unlock(&p->lock);
            r->look();
            pthread_mutex_lock(&p->lock);
        }
    }
    pthread_mutex_unlock(&p->lock);
}

// Takes the next task's texts in order; from a record a worker could not
// write on, the task's records are written here, one by one.
void take_next(tape_run *r) {
    size_t k = r->taken;
    wait_written(r, k);
    tape_slot *slot = r->pool->slots + k % r->pool->count;
    size_t start = 0;
    for (size_t i = 0; i < slot->written; i++) {
        r->take(r->data, slot->first + i, reinterpret_cast<const char *>(slot->out.bytes) + start,
                slot->ends[i] - start);
        start = slot->ends[i];
    }
    for (size_t i = slot->written; i < slot->count; i++)
        r->alone(r->data, slot->first + i);
    r->taken = k + 1;
}

void hand(tape_run *r) {
    ks_tape_pool *p = r->pool;
    pthread_mutex_lock(&p->lock);
    p->handed = r->filling + 1;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);
    r->filling++;
}

// The slot of the task being filled, empty, its record first.
tape_slot *new_task(tape_run *r, size_t first) {
    if (r->filling >= r->taken + r->pool->count) take_next(r);
    tape_slot *slot = r->pool->slots + r->filling % r->pool->count;
    slot->tape.used = 0;
    slot->tape.failed = false;
    slot->out.failed = false;
    slot->count = 0;
    slot->first = first;
    return slot;
}

} // namespace

void ks_tape_pool_run(ks_tape_pool *pool, size_t n, ks_tape_fill fill, ks_take_each take,
                      ks_write_alone alone, void (*look)(void), void *data) {
    tape_run run{pool, n, fill, take, alone, look, data, 0, 0};
    tape_run *r = &run;
    tape_slot *slot = new_task(r, 0);
    for (size_t i = 0; i < n; i++) {
        if ((i & 4095) == 4095) look();
        if (slot->count == ks_task_texts) {
            hand(r);
            slot = new_task(r, i);
        }
        size_t mark = slot->tape.used;
        if (fill(data, i, &slot->tape) && put_op(&slot->tape, ks_op_end)) {
            slot->count++;
            continue;
        }
        // Written alone, once every record before it is taken.
        slot->tape.used = mark;
        slot->tape.failed = false;
        if (slot->count > 0) hand(r);
        while (r->taken < r->filling)
            take_next(r);
        alone(data, i);
        slot = new_task(r, i + 1);
    }
    if (slot->count > 0) hand(r);
    while (r->taken < r->filling)
        take_next(r);
}

bool ks_tape_cell(ks_tape *tape, SEXP x, int depth) {
    return tape_value(tape, x, depth) && put_op(tape, ks_op_end);
}

json_t *ks_tape_build(const unsigned char **at, unsigned *precisions) {
    return build_record(at, precisions);
}

void ks_tape_note_reals(const ks_tape *tape, unsigned *precisions) {
    const unsigned char *p = tape->bytes, *end = tape->bytes + tape->used;
    while (p < end && *precisions != ks_full_precision) {
        auto op = static_cast<ks_tape_op>(*p++);
        if (op == ks_op_real) {
            double v = read_value<double>(&p);
            if (ks_written_as_real(v)) ks_note_real(v, precisions);
        }
        if (op == ks_op_integer) p += 8;
        if (op == ks_op_string || op == ks_op_key) {
            auto n = read_value<std::uint32_t>(&p);
            p += n;
        }
    }
}

bool ks_tape_put(ks_tape *tape, ks_tape_op op, const void *value, size_t size) {
    if (op == ks_op_string || op == ks_op_key) return put_text(tape, op, static_cast<const char *>(value), size);
    if (!ks_tape_room(tape, 1 + size)) return false;
    tape->bytes[tape->used++] = op;
    if (size > 0) memcpy(tape->bytes + tape->used, value, size);
    tape->used += size;
    return true;
}

namespace {

// R's side: a list's records, each walked onto the tape.
struct list_records {
    SEXP x;
    ks_take_each take;
    ks_write_alone alone;
    void *data;
    ks_tape_pool *pool;
};
static_assert(std::is_trivially_destructible_v<list_records>);

bool fill_record(void *data, size_t i, ks_tape *tape) {
    auto *records = static_cast<list_records *>(data);
    const void *scratch = vmaxget();
    bool plain = tape_value(tape, VECTOR_ELT(records->x, static_cast<R_xlen_t>(i)), 0);
    vmaxset(scratch);
    return plain;
}

void take_record(void *data, size_t i, const char *text, size_t size) {
    auto *records = static_cast<list_records *>(data);
    records->take(records->data, i, text, size);
}

void write_alone(void *data, size_t i) {
    auto *records = static_cast<list_records *>(data);
    records->alone(records->data, i);
}

SEXP run_records(void *data) {
    auto *records = static_cast<list_records *>(data);
    ks_tape_pool_run(records->pool, static_cast<size_t>(XLENGTH(records->x)), fill_record, take_record,
                     write_alone, ks_look_for_interrupt, records);
    return R_NilValue;
}

void end_pool(void *data) {
    auto *records = static_cast<list_records *>(data);
    ks_tape_pool_end(records->pool);
    records->pool = nullptr;
}

} // namespace

bool ks_write_records_on_threads(SEXP x, int threads, size_t flags, ks_take_each take,
                                 ks_write_alone alone, void *data) {
    // No more workers than tasks.
    size_t tasks = (static_cast<size_t>(XLENGTH(x)) + ks_task_texts - 1) / ks_task_texts;
    if (static_cast<size_t>(threads) > tasks) threads = static_cast<int>(tasks);
    // Made before any worker starts: R may fail to make it.
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    ks_tape_pool *pool = ks_tape_pool_start(threads, flags);
    if (pool == nullptr) {
        Rf_unprotect(1);
        return false;
    }
    list_records records{x, take, alone, data, pool};
    ks_run_stopping(cont, run_records, end_pool, &records);
    Rf_unprotect(1);
    ks_tape_pool_end(records.pool);
    return true;
}
