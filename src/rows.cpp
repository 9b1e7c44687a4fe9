// Data frames to JSON rows: each row an object of its columns' values in
// column order, built and written row by row without an R object per row.
// NA in an atomic column is written null, the one place where NA is
// written: in a table, a missing value and null are the same.
#include "kestle.h"

#include <pthread.h>

#include <atomic>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class out_kind { logical, integer, real, integer64, string, list };

struct table_out {
    SEXP df;
    R_xlen_t rows;
    R_xlen_t columns;
    const char **keys;  // the columns' names as UTF-8
    bool *ascii;        // which of them are ASCII, so need no check of the library's
    SEXP *vectors;      // the columns
    out_kind *kinds;
    bool arrays;        // rows as arrays of their values, in column order
};
static_assert(std::is_trivially_destructible_v<table_out>);

[[noreturn]] void refuse_table(const char *message, const path_frame *at, SEXP value_class) {
    ks_stop_encode_error(message, ks_json_pointer(at), value_class);
}

bool has_class(SEXP x, const char *name) {
    SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(cls); i++)
        if (strcmp(R_CHAR(STRING_ELT(cls, i)), name) == 0) return true;
    return false;
}

// Every check that does not depend on a row's values, before any is written.
// rows: the number of rows when the row names are integers (R code reads
// that without expanding them), else negative.
// records: each row is a text of its own, so a refusal's path is the row's
// own (/name), not the place of a row in an array (/0/name).
// place: where the data frame stands in the value written (nullptr: it is
// the value).
// arrays: rows as arrays, which write no column names: none is looked at,
// and a refused column is named by its position.
table_out check_table(SEXP df, double rows, bool records, const path_frame *place = nullptr,
                      bool arrays = false) {
    table_out out{df, 0, XLENGTH(df), nullptr, nullptr, nullptr, nullptr, arrays};
    SEXP names = Rf_getAttrib(df, R_NamesSymbol);
    if (rows < 0)
        refuse_table("cannot encode a data frame with row names that are text", place,
                     R_NilValue);
    out.rows = static_cast<R_xlen_t>(rows);
    out.keys = reinterpret_cast<const char **>(R_alloc(out.columns ? out.columns : 1, sizeof(char *)));
    out.kinds = reinterpret_cast<out_kind *>(R_alloc(out.columns ? out.columns : 1, sizeof(out_kind)));
    out.ascii = reinterpret_cast<bool *>(R_alloc(out.columns ? out.columns : 1, sizeof(bool)));
    out.vectors = reinterpret_cast<SEXP *>(R_alloc(out.columns ? out.columns : 1, sizeof(SEXP)));
    path_frame first_row{place, nullptr, 0};
    const path_frame *row = records ? place : &first_row;
    size_t seen_size = 16;
    while (seen_size < 2 * static_cast<size_t>(out.columns))
        seen_size *= 2;
    auto **seen = reinterpret_cast<const char **>(R_alloc(seen_size, sizeof(char *)));
    memset(seen, 0, seen_size * sizeof(char *));
    for (R_xlen_t j = 0; j < out.columns; j++) {
        out.keys[j] = nullptr;
        out.ascii[j] = true;
        if (!arrays) {
            SEXP name = names == R_NilValue ? NA_STRING : STRING_ELT(names, j);
            if (name == NA_STRING) refuse_table("cannot encode an object key that is NA", row, R_NilValue);
            if (Rf_getCharCE(name) == CE_BYTES)
                refuse_table("cannot encode a \"bytes\"-encoded object key", row, R_NilValue);
            ks_text utf8;
            if (!ks_utf8_text(name, &utf8))
                refuse_table("cannot add object member (object key is not valid UTF-8?)", row,
                             R_NilValue);
            out.keys[j] = utf8.bytes;
            out.ascii[j] = ks_is_ascii(utf8.bytes, utf8.length);
            // Keys seen so far, hashed, so that many columns are checked at once.
            auto mask = seen_size - 1;
            size_t h = ks_key_hash(utf8.bytes, utf8.length) & mask;
            for (; seen[h] != nullptr; h = (h + 1) & mask) {
                if (strcmp(seen[h], utf8.bytes) == 0) {
                    char message[256];
                    snprintf(message, sizeof message, "duplicate object key: \"%.200s\"", utf8.bytes);
                    refuse_table(message, row, R_NilValue);
                }
            }
            seen[h] = utf8.bytes;
        }
        SEXP column = VECTOR_ELT(df, j);
        out.vectors[j] = column;
        path_frame at{row, out.keys[j], static_cast<size_t>(j)};
        bool integer64 = TYPEOF(column) == REALSXP && has_class(column, "integer64");
        // I() on a column asks nothing of it: its values are written as the
        // column's without the class (a list stays a list column).
        bool as_is = !integer64 && ks_is_plain_as_is(column);
        if (Rf_isObject(column) && !integer64 && !as_is)
            // The class without "AsIs" may be a new vector: kept from the
            // allocations the refusal makes.
            refuse_table("cannot encode a classed object in JSON", &at,
                         Rf_protect(ks_class_without_as_is(column)));
        // A matrix's length is not the rows': its attributes say what it is.
        if (!integer64 && (as_is ? !ks_only_class_attribute(column) : ks_any_attrib(column)))
            refuse_table("cannot encode a column with attributes (a matrix, or a named vector)",
                         &at, R_NilValue);
        if (XLENGTH(column) != out.rows)
            refuse_table("cannot encode a data frame whose columns differ in length", &at, R_NilValue);
        if (integer64) {
            out.kinds[j] = out_kind::integer64;
            continue;
        }
        switch (TYPEOF(column)) {
        case LGLSXP:
            out.kinds[j] = out_kind::logical;
            break;
        case INTSXP:
            out.kinds[j] = out_kind::integer;
            break;
        case REALSXP:
            out.kinds[j] = out_kind::real;
            break;
        case STRSXP:
            out.kinds[j] = out_kind::string;
            break;
        case VECSXP:
            out.kinds[j] = out_kind::list;
            break;
        default: {
            char message[128];
            snprintf(message, sizeof message, "cannot encode a column of type %s in JSON",
                     Rf_type2char(TYPEOF(column)));
            refuse_table(message, &at, R_NilValue);
        }
        }
    }
    return out;
}

// Row i as an object attached to parent (the holder's root when null);
// depth: the containers around its members.
void encode_row(const table_out *t, R_xlen_t i, json_t *parent, const path_frame *row,
                ks_encode_walk *walk, int depth) {
    json_t *object = t->arrays ? json_array() : json_object();
    ks_encode_attach(object, parent, nullptr, walk, row);
    for (R_xlen_t j = 0; j < t->columns; j++) {
        SEXP column = t->vectors[j];
        // A row as an array names its values by position.
        const char *key = t->arrays ? nullptr : t->keys[j];
        path_frame at{row, key, static_cast<size_t>(j)};
        json_t *value = nullptr;
        switch (t->kinds[j]) {
        case out_kind::logical: {
            int v = LOGICAL(column)[i];
            value = v == NA_LOGICAL ? json_null() : v ? json_true() : json_false();
            break;
        }
        case out_kind::integer: {
            int v = INTEGER(column)[i];
            value = v == NA_INTEGER ? json_null() : json_integer(v);
            break;
        }
        case out_kind::real:
            value = R_IsNA(REAL(column)[i]) ? json_null()
                                             : ks_encode_scalar(column, i, &at, &walk->precisions);
            break;
        case out_kind::integer64: {
            long long v;
            memcpy(&v, REAL(column) + i, sizeof v);
            // bit64 keeps NA as the smallest 64-bit integer.
            value = v == LLONG_MIN ? json_null() : json_integer(static_cast<json_int_t>(v));
            break;
        }
        case out_kind::string:
            value = STRING_ELT(column, i) == NA_STRING
                        ? json_null()
                        : ks_encode_scalar(column, i, &at, &walk->precisions);
            break;
        case out_kind::list:
            ks_encode_member(VECTOR_ELT(column, i), object, key, walk, depth, &at);
            continue;
        }
        if (row != nullptr) {
            ks_encode_attach(value, object, key, walk, &at);
            continue;
        }
        // A row written on its own needs no bound on its text: its value goes
        // to the object directly, with the key checked once for all rows.
        if (value == nullptr) refuse_table("jansson allocation failed", &at, R_NilValue);
        int status = t->arrays     ? json_array_append_new(object, value)
                     : t->ascii[j] ? json_object_set_new_nocheck(object, key, value)
                                   : json_object_set_new(object, key, value);
        if (status != 0)
            refuse_table("cannot add object member (object key is not valid UTF-8?)", &at,
                         R_NilValue);
    }
}

// ------------------------------------------------------------ on threads
//
// Rows split among worker threads in fixed blocks: each worker builds and
// dumps the rows of its blocks through Jansson into buffers of its own,
// from column memory made ready here (strings found in UTF-8 first), and
// this thread puts the buffers together in row order. The text is byte for
// byte what one thread writes. A worker stops a block at a row it cannot
// write; the first such row in row order is written again on this thread,
// which refuses it as one thread would, with the same fields.

// A column's cells as workers read them.
struct cells {
    out_kind kind;
    const int *ints;     // logical and integer columns
    const double *reals; // double and integer64 columns
    const char **text;   // a string column's cells in UTF-8 (nullptr: NA)
    size_t *lengths;
    unsigned char *state; // each string: 0 NA, 1 ASCII, 2 other UTF-8, 3 refused
    const size_t *offsets; // a list column's cells: where each starts on the tape
    const ks_tape *tape;
};
static_assert(std::is_trivially_destructible_v<cells>);

// What a worker wrote of a block: its rows' text, in malloc'd memory that
// the writing's owner frees on any road.
struct written {
    R_xlen_t from, to;
    char *bytes;
    size_t used, capacity;
    size_t *ends;       // where each row's text ends (for one text per row)
    R_xlen_t refused;   // the first row it could not write, or -1
    bool out_of_memory;
};
static_assert(std::is_trivially_destructible_v<written>);

struct writing {
    const table_out *t;
    const cells *columns;
    written *blocks;
    size_t count;
    int workers;
    char separator; // after each row: ',' in an array, '\n' in JSON Lines, none per text
    bool per_row;
    // The digits every real in one document allows; 0 where each row is a
    // text of its own, written to the digits its own reals allow.
    unsigned precisions;
    // The workers started, and how many have finished, under lock; stop
    // tells them to leave their rows (an interrupt on this thread).
    pthread_t *ids;
    int started;
    int finished;
    std::atomic<bool> stop;
    pthread_mutex_t lock;
    pthread_cond_t changed;
};
static_assert(std::is_trivially_destructible_v<writing>);

struct worker_of {
    writing *w;
    int index;
};

constexpr R_xlen_t rows_per_block = 2048;

void free_blocks(writing *w) {
    for (size_t b = 0; w->blocks != nullptr && b < w->count; b++) {
        free(w->blocks[b].bytes);
        free(w->blocks[b].ends);
        w->blocks[b].bytes = nullptr;
        w->blocks[b].ends = nullptr;
    }
}

// Stops the workers (each leaves at its next row) and joins them.
void stop_workers(void *data) {
    auto *w = static_cast<writing *>(data);
    w->stop.store(true, std::memory_order_relaxed);
    for (int k = 0; k < w->started; k++)
        pthread_join(w->ids[k], nullptr);
    w->started = 0;
}

void release_writing(SEXP owner) {
    auto *w = static_cast<writing *>(R_ExternalPtrAddr(owner));
    if (w == nullptr) return;
    R_ClearExternalPtr(owner);
    stop_workers(w);
    free_blocks(w);
    free(w->blocks);
    free(w->ids);
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
    free(w);
}

// Waits for every worker to finish, looking for an interrupt now and then;
// an interrupt leaves through ks_run_stopping, which stops them first.
SEXP wait_for_workers(void *data) {
    auto *w = static_cast<writing *>(data);
    pthread_mutex_lock(&w->lock);
    while (w->finished < w->started) {
        if (ks_wait_a_while(&w->changed, &w->lock)) {
            pthread_mutex_unlock(&w->lock);
            ks_look_for_interrupt();
            pthread_mutex_lock(&w->lock);
        }
    }
    pthread_mutex_unlock(&w->lock);
    return R_NilValue;
}

// R's NA among the NaNs, as R tells it: the low word 1954.
bool is_r_na(double v) {
    if (!std::isnan(v)) return false;
    std::uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits & 0xFFFFFFFFu) == 1954;
}

// The value of row i in column j, or nullptr where it cannot be written;
// *precisions is narrowed to what a real allows.
json_t *cell_value(const cells *c, R_xlen_t i, unsigned *precisions) {
    switch (c->kind) {
    case out_kind::logical: {
        int v = c->ints[i];
        return v == NA_LOGICAL ? json_null() : v ? json_true() : json_false();
    }
    case out_kind::integer:
        return c->ints[i] == NA_INTEGER ? json_null() : json_integer(c->ints[i]);
    case out_kind::real: {
        double v = c->reals[i];
        if (is_r_na(v)) return json_null();
        return std::isfinite(v) ? ks_finite_number(v, precisions) : nullptr;
    }
    case out_kind::integer64: {
        long long v;
        memcpy(&v, c->reals + i, sizeof v);
        return v == LLONG_MIN ? json_null() : json_integer(static_cast<json_int_t>(v));
    }
    case out_kind::string:
        switch (c->state[i]) {
        case 0:
            return json_null();
        case 1:
            return json_stringn_nocheck(c->text[i], c->lengths[i]);
        case 2:
            return json_stringn(c->text[i], c->lengths[i]);
        default:
            return nullptr;
        }
    case out_kind::list: {
        const unsigned char *at = c->tape->bytes + c->offsets[i];
        return ks_tape_build(&at, precisions);
    }
    }
    return nullptr;
}

bool append(written *b, const char *bytes, size_t n) {
    if (b->used + n > b->capacity) {
        size_t capacity = 2 * b->capacity > b->used + n ? 2 * b->capacity : b->used + n + 4096;
        auto *grown = static_cast<char *>(realloc(b->bytes, capacity));
        if (grown == nullptr) return false;
        b->bytes = grown;
        b->capacity = capacity;
    }
    memcpy(b->bytes + b->used, bytes, n);
    b->used += n;
    return true;
}

// Writes row i after the block's text; false where it cannot.
bool write_row(const writing *w, written *b, R_xlen_t i) {
    const table_out *t = w->t;
    json_t *object = t->arrays ? json_array() : json_object();
    if (object == nullptr) return false;
    unsigned precisions = ks_any_precision;
    for (R_xlen_t j = 0; j < t->columns; j++) {
        json_t *value = cell_value(w->columns + j, i, &precisions);
        int status = value == nullptr ? -1
                     : t->arrays      ? json_array_append_new(object, value)
                     : t->ascii[j]    ? json_object_set_new_nocheck(object, t->keys[j], value)
                                      : json_object_set_new(object, t->keys[j], value);
        if (status != 0) {
            json_decref(object);
            return false;
        }
    }
    size_t flags = ks_with_precision(ks_compact_flags, w->precisions ? w->precisions : precisions);
    size_t room = b->capacity - b->used;
    size_t size = json_dumpb(object, b->bytes + b->used, room, flags);
    if (size > room && size <= static_cast<size_t>(INT_MAX)) {
        size_t capacity = b->used + size + 4096;
        if (capacity < 2 * b->capacity) capacity = 2 * b->capacity;
        auto *grown = static_cast<char *>(realloc(b->bytes, capacity));
        if (grown == nullptr) {
            json_decref(object);
            b->out_of_memory = true;
            return false;
        }
        b->bytes = grown;
        b->capacity = capacity;
        size = json_dumpb(object, b->bytes + b->used, b->capacity - b->used, flags);
    }
    json_decref(object);
    if (size == 0 || size > b->capacity - b->used) return false;
    b->used += size;
    if (w->per_row) b->ends[i - b->from] = b->used;
    else if (!append(b, &w->separator, 1)) {
        b->out_of_memory = true;
        return false;
    }
    return true;
}

void write_blocks_of(const worker_of *me) {
    writing *w = me->w;
    for (size_t k = static_cast<size_t>(me->index); k < w->count; k += static_cast<size_t>(w->workers)) {
        written *b = w->blocks + k;
        b->capacity = static_cast<size_t>(b->to - b->from) * 64 + 256;
        b->bytes = static_cast<char *>(malloc(b->capacity));
        if (w->per_row) b->ends = static_cast<size_t *>(malloc(static_cast<size_t>(b->to - b->from) * sizeof(size_t)));
        if (b->bytes == nullptr || (w->per_row && b->ends == nullptr)) {
            b->out_of_memory = true;
            b->refused = b->from;
            continue;
        }
        for (R_xlen_t i = b->from; i < b->to; i++) {
            if (w->stop.load(std::memory_order_relaxed)) return;
            if (!write_row(w, b, i)) {
                b->refused = i;
                break;
            }
        }
    }
}

void *write_blocks(void *data) {
    auto *me = static_cast<worker_of *>(data);
    write_blocks_of(me);
    writing *w = me->w;
    pthread_mutex_lock(&w->lock);
    w->finished++;
    pthread_cond_signal(&w->changed);
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

// Each column's cells for the workers; false when a column cannot be
// written on them (a list cell that is not plain data: its R value is
// written here, as is a refusal). A list column's cells are walked onto the
// tape, each nested depth deep as one thread writes it.
bool ready_cells(const table_out *t, R_xlen_t from, R_xlen_t to, cells *out, ks_tape *tape,
                 int depth) {
    for (R_xlen_t j = 0; j < t->columns; j++) {
        SEXP column = t->vectors[j];
        cells *c = out + j;
        *c = cells{t->kinds[j], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, tape};
        switch (t->kinds[j]) {
        case out_kind::logical:
            c->ints = LOGICAL(column);
            break;
        case out_kind::integer:
            c->ints = INTEGER(column);
            break;
        case out_kind::real:
        case out_kind::integer64:
            c->reals = REAL(column);
            break;
        case out_kind::string: {
            // Indexed by row, for rows [from, to) only.
            R_xlen_t n = to - from;
            auto **text = reinterpret_cast<const char **>(R_alloc(static_cast<size_t>(n ? n : 1), sizeof(char *)));
            auto *lengths = reinterpret_cast<size_t *>(R_alloc(static_cast<size_t>(n ? n : 1), sizeof(size_t)));
            auto *state = reinterpret_cast<unsigned char *>(R_alloc(static_cast<size_t>(n ? n : 1), 1));
            for (R_xlen_t i = 0; i < n; i++) {
                SEXP s = STRING_ELT(column, from + i);
                ks_text utf8{nullptr, 0};
                if (s == NA_STRING) state[i] = 0;
                else if (Rf_getCharCE(s) == CE_BYTES || !ks_utf8_text(s, &utf8)) state[i] = 3;
                else state[i] = ks_is_ascii(utf8.bytes, utf8.length) ? 1 : 2;
                text[i] = utf8.bytes;
                lengths[i] = utf8.length;
            }
            c->text = text - from;
            c->lengths = lengths - from;
            c->state = state - from;
            break;
        }
        case out_kind::list: {
            R_xlen_t n = to - from;
            auto *offsets = reinterpret_cast<size_t *>(R_alloc(static_cast<size_t>(n ? n : 1), sizeof(size_t)));
            for (R_xlen_t i = 0; i < n; i++) {
                // No worker runs yet and the tape's owner is R's: an
                // interrupt may leave here.
                if (i % ks_interrupt_interval == ks_interrupt_interval - 1) R_CheckUserInterrupt();
                offsets[i] = tape->used;
                const void *scratch = vmaxget();
                bool plain = ks_tape_cell(tape, VECTOR_ELT(column, from + i), depth);
                vmaxset(scratch);
                if (!plain) return false;
            }
            c->offsets = offsets - from;
            break;
        }
        }
    }
    return true;
}

// The digits every real of rows [from, to) allows, as one document dumped
// on this thread takes them.
unsigned document_precisions(const table_out *t, const cells *columns, R_xlen_t from, R_xlen_t to,
                             const ks_tape *tape) {
    unsigned precisions = ks_any_precision;
    ks_tape_note_reals(tape, &precisions);
    for (R_xlen_t j = 0; j < t->columns; j++) {
        if (columns[j].kind != out_kind::real) continue;
        for (R_xlen_t i = from; i < to && precisions != ks_full_precision; i++) {
            double v = columns[j].reals[i];
            if (std::isfinite(v) && ks_written_as_real(v)) ks_note_real(v, &precisions);
        }
    }
    return precisions;
}

// Rows [from, to) written on threads as `how` asks (0: an array's text, 1:
// JSON Lines bytes, 2: a text per row). R's NULL when they cannot be: a
// list cell that is not plain data, a worker that could not start or ran
// out of memory, text too long for one string; the caller then writes them
// on this thread, as it writes a refused row.
SEXP write_on_threads(const table_out *t, int how, R_xlen_t from, R_xlen_t to, int threads,
                      R_xlen_t *refused) {
    *refused = -1;
    auto *columns = reinterpret_cast<cells *>(R_alloc(static_cast<size_t>(t->columns ? t->columns : 1), sizeof(cells)));
    // The list cells' tape, freed by its owner on any road.
    ks_tape *tape;
    Rf_protect(ks_tape_holder(&tape));
    // A row of JSON Lines or a text of its own is one level deep, a row of
    // an array two.
    if (!ready_cells(t, from, to, columns, tape, how == 0 ? 2 : 1)) {
        ks_tape_free(tape);
        Rf_unprotect(1);
        return R_NilValue;
    }
    // Made before any worker starts: R may fail to make it.
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    // The writing's owner frees every buffer on any road out of here, and
    // its lock and signal live as long as the call.
    auto *w = static_cast<writing *>(calloc(1, sizeof(writing)));
    if (w == nullptr) {
        ks_tape_free(tape);
        Rf_unprotect(2);
        return R_NilValue;
    }
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->changed, nullptr);
    SEXP owner = Rf_protect(R_MakeExternalPtr(w, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(owner, release_writing, FALSE);
    w->t = t;
    w->columns = columns;
    w->count = static_cast<size_t>((to - from + rows_per_block - 1) / rows_per_block);
    // No more workers than blocks.
    if (static_cast<size_t>(threads) > w->count) threads = static_cast<int>(w->count);
    w->workers = threads;
    w->per_row = how == 2;
    w->separator = how == 1 ? '\n' : ',';
    if (how == 0) w->precisions = document_precisions(t, columns, from, to, tape);
    w->blocks = static_cast<written *>(calloc(w->count ? w->count : 1, sizeof(written)));
    w->ids = static_cast<pthread_t *>(calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
    auto *starts = reinterpret_cast<worker_of *>(R_alloc(static_cast<size_t>(threads), sizeof(worker_of)));
    bool ok = w->blocks != nullptr && w->ids != nullptr;
    for (size_t b = 0; ok && b < w->count; b++) {
        w->blocks[b].from = from + static_cast<R_xlen_t>(b) * rows_per_block;
        w->blocks[b].to = w->blocks[b].from + rows_per_block < to ? w->blocks[b].from + rows_per_block : to;
        w->blocks[b].refused = -1;
    }
    for (int k = 0; ok && k < threads; k++) {
        starts[k] = {w, k};
        if (ks_thread_create(&w->ids[k], write_blocks, &starts[k]) != 0) break;
        w->started++;
    }
    ks_run_stopping(cont, wait_for_workers, stop_workers, w);
    // Every block was written unless a worker did not start.
    ok = ok && w->started == threads;
    stop_workers(w);
    size_t total = 0;
    for (size_t b = 0; ok && b < w->count; b++) {
        if (w->blocks[b].out_of_memory) ok = false;
        if (w->blocks[b].refused >= 0) {
            *refused = w->blocks[b].refused;
            break;
        }
        total += w->blocks[b].used;
    }
    ks_tape_free(tape);
    if (!ok || *refused >= 0) {
        release_writing(owner);
        Rf_unprotect(3);
        return R_NilValue;
    }
    SEXP out;
    if (how == 1) {
        out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(total)));
        size_t at = 0;
        for (size_t b = 0; b < w->count; b++) {
            memcpy(RAW(out) + at, w->blocks[b].bytes, w->blocks[b].used);
            at += w->blocks[b].used;
        }
    } else if (how == 2) {
        out = Rf_protect(Rf_allocVector(STRSXP, to - from));
        for (size_t b = 0; b < w->count; b++) {
            const written *block = w->blocks + b;
            size_t start = 0;
            for (R_xlen_t i = block->from; i < block->to; i++) {
                size_t end = block->ends[i - block->from];
                SET_STRING_ELT(out, i - from, Rf_mkCharLenCE(block->bytes + start, static_cast<int>(end - start), CE_UTF8));
                start = end;
            }
        }
    } else {
        // "[" and the rows, each followed by a comma but the last, and "]".
        size_t length = total + 2 - (total > 0 ? 1 : 0);
        if (length > static_cast<size_t>(INT_MAX)) {
            release_writing(owner);
            Rf_unprotect(3);
            return R_NilValue;
        }
        char *text = R_alloc(length, 1);
        size_t at = 0;
        text[at++] = '[';
        for (size_t b = 0; b < w->count; b++) {
            memcpy(text + at, w->blocks[b].bytes, w->blocks[b].used);
            at += w->blocks[b].used;
        }
        if (total > 0) at--;
        text[at++] = ']';
        // The buffers go before the string is made: the text is held once more
        // at most.
        release_writing(owner);
        out = Rf_protect(Rf_ScalarString(Rf_mkCharLenCE(text, static_cast<int>(at), CE_UTF8)));
    }
    release_writing(owner);
    Rf_unprotect(4);
    return out;
}

// The number of rows when the row names are integers (positions, not data),
// else -1 (as R code tells it for a data frame written alone).
double automatic_rows(SEXP df) {
    SEXP names = Rf_getAttrib(df, R_RowNamesSymbol);
    // No rows have no names to lose. A frame without the attribute has no
    // rows, as R code tells it (and no length to ask of it).
    if (names == R_NilValue) return 0;
    if (TYPEOF(names) != INTSXP && XLENGTH(names) != 0) return -1;
    return static_cast<double>(XLENGTH(names));
}

} // namespace

// A data frame inside a value: an array of row objects, by the rules of a
// data frame written alone, named where it stands.
void ks_encode_table(SEXP df, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                     const path_frame *at) {
    table_out t = check_table(df, automatic_rows(df), false, at);
    if (depth + 1 >= ks_max_depth)
        ks_stop_encode_error("nesting depth exceeds 1024", ks_json_pointer(at), R_NilValue);
    json_t *array = json_array();
    ks_encode_attach(array, parent, key, walk, at);
    for (R_xlen_t i = 0; i < t.rows; i++) {
        path_frame row{at, nullptr, static_cast<size_t>(i)};
        encode_row(&t, i, array, &row, walk, depth + 2);
    }
}

// A data frame's rows [from, to) as JSON (range: from, to, and the row count
// as check_table takes it): mode 0, one text holding an array
// of all rows (3: the same, indented); mode 1, JSON Lines as bytes (each row
// and a newline); mode 2, a character vector of one text per row; plus
// rows_as_arrays, for each row as an array of its values. current[0] is set
// to each row as it is written, so that the caller can name a refused one.
SEXP ks_table_encode(SEXP df, SEXP mode, SEXP range, SEXP current, SEXP threads) {
    if (TYPEOF(df) != VECSXP || TYPEOF(range) != REALSXP || XLENGTH(range) != 3 ||
        TYPEOF(current) != INTSXP || XLENGTH(current) != 1)
        Rf_error("internal: bad arguments to ks_table_encode");
    constexpr int rows_as_arrays = 4;
    int flags = Rf_asInteger(mode);
    int how = flags & ~rows_as_arrays;
    table_out t = check_table(df, REAL(range)[2], how == 1 || how == 2, nullptr,
                              (flags & rows_as_arrays) != 0);
    R_xlen_t from = static_cast<R_xlen_t>(REAL(range)[0]);
    R_xlen_t to = static_cast<R_xlen_t>(REAL(range)[1]);
    if (from < 0 || to > t.rows || from > to) Rf_error("internal: bad row range");
    int workers = ks_threads_arg(threads);
    if (workers > 1 && how != 3 && to - from >= rows_per_block) {
        R_xlen_t refused;
        SEXP out = Rf_protect(write_on_threads(&t, how, from, to, workers, &refused));
        if (out != R_NilValue) {
            Rf_unprotect(1);
            return out;
        }
        Rf_unprotect(1);
        // A row a worker could not write is written again here, alone, and
        // refused as one thread refuses it. Were it not, every row would be
        // written here below.
        if (refused >= 0) {
            INTEGER(current)[0] = static_cast<int>(refused);
            SEXP alone = Rf_protect(ks_holder_create());
            ks_encode_walk walk{alone, 0, ks_interrupt_interval, true};
            if (how == 0) {
                json_t *array = json_array();
                ks_encode_attach(array, nullptr, nullptr, &walk, nullptr);
                path_frame row{nullptr, nullptr, static_cast<size_t>(refused - from)};
                encode_row(&t, refused, array, &row, &walk, 2);
            } else {
                encode_row(&t, refused, nullptr, nullptr, &walk, 1);
            }
            json_decref(ks_holder_release(alone));
            Rf_unprotect(1);
        }
    }
    SEXP holder = Rf_protect(ks_holder_create());
    ks_encode_walk walk{holder, 0, ks_interrupt_interval, true};
    if (how == 0 || how == 3) {
        json_t *array = json_array();
        ks_encode_attach(array, nullptr, nullptr, &walk, nullptr);
        for (R_xlen_t i = from; i < to; i++) {
            INTEGER(current)[0] = static_cast<int>(i);
            path_frame row{nullptr, nullptr, static_cast<size_t>(i - from)};
            encode_row(&t, i, array, &row, &walk, 2);
        }
        ks_text_buffer buffer =
            ks_new_text_buffer(walk.text_bound + walk.text_bound / 8 + 64, how == 3);
        buffer.flags = ks_with_precision(buffer.flags, walk.precisions);
        size_t n = ks_dump_after(array, &buffer);
        json_decref(ks_holder_release(holder));
        SEXP out = Rf_protect(Rf_ScalarString(Rf_mkCharLenCE(buffer.bytes, static_cast<int>(n),
                                                             CE_UTF8)));
        Rf_unprotect(2);
        return out;
    }
    SEXP texts = how == 2 ? Rf_allocVector(STRSXP, to - from) : R_NilValue;
    Rf_protect(texts);
    ks_text_buffer buffer = ks_new_text_buffer(65536, false);
    for (R_xlen_t i = from; i < to; i++) {
        INTEGER(current)[0] = static_cast<int>(i);
        // Between rows nothing is held but by R: an interrupt may leave here.
        if ((i - from) % ks_interrupt_interval == ks_interrupt_interval - 1) R_CheckUserInterrupt();
        // Scratch memory of the walk is given back once the row is written.
        const void *scratch = vmaxget();
        walk.text_bound = 0;
        walk.precisions = ks_any_precision;
        encode_row(&t, i, nullptr, nullptr, &walk, 1);
        vmaxset(scratch);
        auto *root = static_cast<json_t *>(R_ExternalPtrAddr(holder));
        buffer.flags = ks_with_precision(buffer.flags, walk.precisions);
        size_t size = ks_dump_after(root, &buffer);
        json_decref(ks_holder_release(holder));
        if (how == 2) {
            SET_STRING_ELT(texts, i - from,
                           Rf_mkCharLenCE(buffer.bytes, static_cast<int>(size), CE_UTF8));
        } else {
            buffer.used += size;
            buffer.bytes[buffer.used++] = '\n';
        }
    }
    if (how == 2) {
        Rf_unprotect(2);
        return texts;
    }
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(buffer.used)));
    if (buffer.used > 0) memcpy(RAW(out), buffer.bytes, buffer.used);
    Rf_unprotect(3);
    return out;
}
