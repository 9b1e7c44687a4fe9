// The read pipeline of JSON Lines: one per call. A reader thread reads (and
// decompresses) a file and cuts its bytes into tasks of whole lines of about
// task_bytes (a line longer than that is a task of its own); a connection,
// whose reads only R's thread may make, is read and cut by R's thread
// itself, before it waits for the next task, while there is room;
// a pool of workers, started once for the call, loads each task's lines onto
// the task's tape, each task taken by whichever worker is free; R's thread
// takes the loaded tasks in order, makes the R values and hands them on. At
// most `slots` tasks are alive at once (a few a worker), so memory stays
// flat for a file of any size.
//
// Each wait has a condition of its own: the workers wait for a task to load,
// the reader for a slot to cut into, R's thread for the task it converts
// next; each wake-up goes to the one who waits for it.
//
// Only R's thread calls R. Everything else is malloc memory of the
// pipeline's own, which end_pipeline gives back once every thread is
// joined; R_UnwindProtect runs it on the way out by any road.
#include "kestle.h"

#include <pthread.h>

#include <atomic>

#include <cstdlib>
#include <cstring>

namespace {

using task = ks_lines_task;
using slot_state = ks_task_state;

} // namespace

struct ks_lines_pipeline {
    ks_lines_read read;
    void *source;
    // The reader's: bytes read and not yet cut, buffer[start, end).
    unsigned char *buffer;
    size_t start, end, capacity;
    bool at_end;
    bool first_read;
    double position; // of buffer[start] in the stream
    bool places;         // line and chars are counted
    double line, chars;  // the place of buffer[start], past a mark
    double mark;         // the bytes of a mark skipped
    double skip;     // lines still to pass over
    double wanted;   // lines to cut, skipped ones included (Inf: all)
    double cut_lines;
    double chunk;    // lines a chunk holds: no task crosses a chunk's end
    double boundary; // the count of lines where the next chunk starts
    bool bom;
    bool blocks; // a table's tasks: column blocks, not tapes
    ks_items items; // items other than lines, when its cut is set
    const ks_block_options *block_options;
    size_t task_bytes, block_bytes;
    bool failed;
    char failure[256];
    unsigned char *report; // where the failure is written for R's side
    size_t report_size;
    // Shared, under lock.
    task *slots;
    size_t n_slots;
    size_t cut, next_load;
    bool done, stop;
    // Set before the threads are joined, and read by the reader without the
    // lock: a line longer than a task, or lines to skip, read the stream on
    // until they end, which in a damaged compressed file can be most of it.
    std::atomic<bool> halted;
    pthread_mutex_t lock;
    pthread_cond_t work, ready, room;
    bool threaded;
    bool on_r_thread; // the source is read and cut by R's thread
    bool reader_started;
    pthread_t reader;
    pthread_t *workers;
    int started;
    size_t next_take; // the task R's thread takes next
};
static_assert(std::is_trivially_destructible_v<ks_lines_pipeline>);

namespace {

using pipeline = ks_lines_pipeline;

constexpr unsigned char bom_bytes[] = {0xef, 0xbb, 0xbf};

// Reads the next block after what the buffer holds; at_end at the end of
// the stream or on a failure (failed, with its reason).
void fill(pipeline *p) {
    if (p->start > 0) {
        memmove(p->buffer, p->buffer + p->start, p->end - p->start);
        p->end -= p->start;
        p->start = 0;
    }
    if (p->capacity - p->end < p->block_bytes) {
        size_t capacity = p->end + p->block_bytes;
        auto *grown = static_cast<unsigned char *>(realloc(p->buffer, capacity));
        if (grown == nullptr) {
            p->failed = p->at_end = true;
            snprintf(p->failure, sizeof p->failure, "out of memory");
            return;
        }
        p->buffer = grown;
        p->capacity = capacity;
    }
    size_t got = 0;
    const char *failed = p->read(p->source, p->buffer + p->end, p->block_bytes, &got);
    if (failed != nullptr) {
        p->failed = p->at_end = true;
        snprintf(p->failure, sizeof p->failure, "%s", failed);
        return;
    }
    p->end += got;
    if (got == 0) p->at_end = true;
    // A mark starts a file, never a range.
    if (p->first_read) {
        p->first_read = false;
        if (p->bom && p->end - p->start >= 3 && memcmp(p->buffer + p->start, bom_bytes, 3) == 0) {
            p->start += 3;
            p->position += 3;
            p->mark = 3;
        }
    }
}

void consume(pipeline *p, size_t n) {
    if (p->places) ks_advance_place(p->buffer + p->start, n, &p->line, &p->chars);
    p->start += n;
    p->position += static_cast<double>(n);
}

// Passes over the lines to skip: only their newlines are counted. False
// when the stream ends first.
bool pass_skipped(pipeline *p) {
    while (p->skip > 0) {
        const void *newline = memchr(p->buffer + p->start, '\n', p->end - p->start);
        if (newline != nullptr) {
            consume(p, static_cast<size_t>(static_cast<const unsigned char *>(newline) - (p->buffer + p->start)) + 1);
            p->skip--;
            continue;
        }
        if (p->at_end || p->halted.load(std::memory_order_relaxed)) return false;
        consume(p, p->end - p->start);
        fill(p);
    }
    return true;
}

bool grow_task(task *t, size_t length) {
    if (t->capacity >= length) return true;
    auto *bytes = static_cast<unsigned char *>(realloc(t->bytes, length));
    if (bytes == nullptr) return false;
    t->bytes = bytes;
    t->capacity = length;
    return true;
}

// Moves the next `take` bytes of the stream, `count` lines or items, into t.
bool take_task(pipeline *p, task *t, size_t take, size_t count) {
    if (!grow_task(t, take)) {
        p->failed = true;
        snprintf(p->failure, sizeof p->failure, "out of memory");
        return false;
    }
    memcpy(t->bytes, p->buffer + p->start, take);
    t->length = take;
    t->lines = count;
    t->before = p->cut_lines;
    t->position = p->position;
    t->line = p->line;
    t->chars = p->chars;
    p->cut_lines += static_cast<double>(count);
    consume(p, take);
    return true;
}

// Cuts the next task of whole items, as the item cutter finds them, into t.
bool cut_items(pipeline *p, task *t) {
    size_t lead = 0, take = 0, items = 0;
    for (;;) {
        ks_cut cut = p->items.cut(p->items.cutter, p->buffer + p->start, p->end - p->start, p->task_bytes,
                                  p->at_end, &lead, &take, &items);
        if (cut == ks_cut::end || p->failed) return false;
        if (cut == ks_cut::task) break;
        if (p->at_end || p->halted.load(std::memory_order_relaxed)) return false;
        fill(p);
    }
    consume(p, lead);
    return take_task(p, t, take, items);
}

// Cuts the next task into t: false when there is none (the end, the lines
// wanted cut, or a failure).
bool cut_task(pipeline *p, task *t) {
    if (p->first_read) fill(p);
    if (p->items.cut != nullptr) return cut_items(p, t);
    if (!pass_skipped(p) || p->cut_lines >= p->wanted) return false;
    while (!p->at_end && p->end - p->start < p->task_bytes)
        fill(p);
    size_t avail = p->end - p->start;
    if (avail == 0) return false;
    size_t take = avail;
    if (!p->at_end || avail > p->task_bytes) {
        const unsigned char *from = p->buffer + p->start;
        const void *last = memrchr(from, '\n', p->task_bytes < avail ? p->task_bytes : avail);
        if (last != nullptr) {
            take = static_cast<size_t>(static_cast<const unsigned char *>(last) - from) + 1;
        } else {
            // A line longer than a task: a task of its own.
            size_t searched = p->task_bytes;
            for (;;) {
                const void *newline = memchr(p->buffer + p->start + searched, '\n', p->end - p->start - searched);
                if (newline != nullptr) {
                    take = static_cast<size_t>(static_cast<const unsigned char *>(newline) - (p->buffer + p->start)) + 1;
                    break;
                }
                searched = p->end - p->start;
                if (p->at_end) {
                    take = searched;
                    break;
                }
                if (p->halted.load(std::memory_order_relaxed)) return false;
                fill(p);
            }
        }
    }
    const unsigned char *from = p->buffer + p->start;
    if (p->failed) {
        // The whole lines read before the failure are converted first, as
        // one thread converts each block it read before the one that failed;
        // the failure is raised after them.
        const void *last = memrchr(from, '\n', take);
        if (last == nullptr) return false;
        take = static_cast<size_t>(static_cast<const unsigned char *>(last) - from) + 1;
    }
    size_t lines = ks_count_newlines(from, take);
    if (from[take - 1] != '\n') lines++;
    // A task ends where its chunk does, so that the workers' block of it
    // fills the chunk's table whole.
    double most = p->wanted < p->boundary ? p->wanted : p->boundary;
    if (p->cut_lines + static_cast<double>(lines) > most) {
        // Only the lines wanted are cut: one beyond them is never refused.
        auto need = static_cast<size_t>(most - p->cut_lines);
        const unsigned char *at = from;
        for (size_t i = 0; i < need; i++)
            at = static_cast<const unsigned char *>(memchr(at, '\n', take - static_cast<size_t>(at - from))) + 1;
        take = static_cast<size_t>(at - from);
        lines = need;
    }
    if (p->cut_lines + static_cast<double>(lines) >= p->boundary) p->boundary += p->chunk;
    return take_task(p, t, take, lines);
}

// Loads every line (or item) of t onto its tape, or makes the column block
// of its records. Free of R.
void load_task(const pipeline *p, task *t) {
    bool blocks = p->blocks;
    t->tape.used = 0;
    t->tape.failed = false;
    if (t->room < t->lines) {
        size_t room = t->lines;
        auto *spans = static_cast<ks_span *>(realloc(t->spans, room * sizeof(ks_span)));
        if (spans != nullptr) t->spans = spans;
        auto *starts = static_cast<size_t *>(realloc(t->starts, room * sizeof(size_t)));
        if (starts != nullptr) t->starts = starts;
        auto *entries = static_cast<ks_loaded *>(realloc(t->entries, room * sizeof(ks_loaded)));
        if (entries != nullptr) t->entries = entries;
        if (spans == nullptr || starts == nullptr || entries == nullptr) {
            t->tape.failed = true;
            return;
        }
        t->room = room;
    }
    if (p->items.split != nullptr) {
        p->items.split(t->bytes, t->length, t->lines, t->spans, t->starts);
        for (size_t i = 0; i < t->lines && !blocks; i++)
            ks_load_span(t->spans + i, t->entries + i, &t->tape);
        if (blocks) ks_block_make(&t->block, t->spans, t->lines, p->block_options);
        return;
    }
    size_t from = 0;
    for (size_t i = 0; i < t->lines; i++) {
        const void *newline = memchr(t->bytes + from, '\n', t->length - from);
        size_t end = newline ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - t->bytes) : t->length;
        size_t length = end - from;
        // "\r\n" ends a line as "\n" does.
        if (newline && length > 0 && t->bytes[end - 1] == '\r') length--;
        t->starts[i] = from;
        t->spans[i] = {t->bytes + from, length, true};
        if (!blocks) ks_load_span(t->spans + i, t->entries + i, &t->tape);
        from = end + 1;
    }
    if (!blocks) return;
    ks_block_make(&t->block, t->spans, t->lines, p->block_options);
    if (!t->block.whole && p->block_options->tapes) {
        for (size_t i = 0; i < t->lines; i++)
            ks_load_span(t->spans + i, t->entries + i, &t->tape);
    }
}

void *read_ahead(void *data) {
    auto *p = static_cast<pipeline *>(data);
    for (size_t k = 0;; k++) {
        task *t = p->slots + k % p->n_slots;
        pthread_mutex_lock(&p->lock);
        while (!p->stop && t->state != slot_state::empty)
            pthread_cond_wait(&p->room, &p->lock);
        bool stop = p->stop;
        pthread_mutex_unlock(&p->lock);
        if (stop) break;
        bool more = cut_task(p, t);
        pthread_mutex_lock(&p->lock);
        if (!more) {
            p->done = true;
            pthread_cond_broadcast(&p->work);
            pthread_cond_signal(&p->ready);
            pthread_mutex_unlock(&p->lock);
            break;
        }
        t->state = slot_state::cut;
        p->cut++;
        pthread_cond_signal(&p->work);
        pthread_mutex_unlock(&p->lock);
    }
    return nullptr;
}

void *load_ahead(void *data) {
    auto *p = static_cast<pipeline *>(data);
    pthread_mutex_lock(&p->lock);
    for (;;) {
        while (!p->stop && !p->done && p->next_load >= p->cut)
            pthread_cond_wait(&p->work, &p->lock);
        if (p->stop || p->next_load >= p->cut) break;
        task *t = p->slots + p->next_load++ % p->n_slots;
        pthread_mutex_unlock(&p->lock);
        load_task(p, t);
        pthread_mutex_lock(&p->lock);
        t->state = slot_state::loaded;
        pthread_cond_signal(&p->ready);
    }
    pthread_mutex_unlock(&p->lock);
    return nullptr;
}

// R's thread's share of reading a connection: cuts tasks while a slot is
// free for the next and the source has more. The source may call R, so the
// lock is never held while a task is cut.
void cut_ahead(pipeline *p) {
    for (;;) {
        task *t = p->slots + p->cut % p->n_slots;
        pthread_mutex_lock(&p->lock);
        bool room = !p->done && t->state == slot_state::empty;
        pthread_mutex_unlock(&p->lock);
        if (!room) return;
        bool more = cut_task(p, t);
        pthread_mutex_lock(&p->lock);
        if (more) {
            t->state = slot_state::cut;
            p->cut++;
            pthread_cond_signal(&p->work);
        } else {
            p->done = true;
            pthread_cond_broadcast(&p->work);
        }
        pthread_mutex_unlock(&p->lock);
    }
}

void halt(pipeline *p) {
    if (p->threaded) {
        p->halted.store(true, std::memory_order_relaxed);
        pthread_mutex_lock(&p->lock);
        p->stop = true;
        pthread_cond_broadcast(&p->work);
        pthread_cond_broadcast(&p->room);
        pthread_cond_broadcast(&p->ready);
        pthread_mutex_unlock(&p->lock);
        if (p->reader_started) pthread_join(p->reader, nullptr);
        for (int w = 0; w < p->started; w++)
            pthread_join(p->workers[w], nullptr);
        pthread_cond_destroy(&p->work);
        pthread_cond_destroy(&p->ready);
        pthread_cond_destroy(&p->room);
        pthread_mutex_destroy(&p->lock);
        p->threaded = false;
        p->reader_started = false;
        p->started = 0;
    }
}

void end_pipeline(pipeline *p) {
    if (p == nullptr) return;
    halt(p);
    // Read once every thread is joined.
    if (p->failed && p->report != nullptr) snprintf(reinterpret_cast<char *>(p->report), p->report_size, "%s", p->failure);
    if (p->slots != nullptr) {
        for (size_t s = 0; s < p->n_slots; s++) {
            task *t = p->slots + s;
            free(t->bytes);
            free(t->spans);
            free(t->starts);
            free(t->entries);
            free(t->tape.bytes);
            ks_block_free(&t->block);
        }
    }
    free(p->slots);
    free(p->workers);
    free(p->buffer);
    free(p);
}

// Starts the threads; false when one cannot start (those that did are
// joined by end_pipeline).
bool start_threads(pipeline *p, int workers) {
    p->workers = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (p->workers == nullptr) return false;
    // The library's hash seed is made once, before any worker could make it.
    json_object_seed(0);
    pthread_mutex_init(&p->lock, nullptr);
    pthread_cond_init(&p->work, nullptr);
    pthread_cond_init(&p->ready, nullptr);
    pthread_cond_init(&p->room, nullptr);
    p->threaded = true;
    for (int w = 0; w < workers; w++) {
        if (ks_thread_create(&p->workers[w], load_ahead, p) != 0) return false;
        p->started++;
    }
    if (p->on_r_thread) return true;
    if (ks_thread_create(&p->reader, read_ahead, p) != 0) return false;
    p->reader_started = true;
    return true;
}

// What R's thread needs of the call: the R side's state (where the line
// being converted stands, for a refusal to name it; the values of its
// task), the handler's accept() and the progress bar's show().
struct run {
    ks_lines_pipeline *p;
    ks_decode_context *context;
    SEXP state;
    SEXP accept;
    SEXP show;
    double converted; // lines, skipped ones included
    SEXP refused;     // a check's: given each refusal, the values dropped
};
static_assert(std::is_trivially_destructible_v<run>);

void call_r(SEXP f, SEXP a, SEXP b) {
    Rf_protect(a);
    if (b != nullptr) Rf_protect(b);
    SEXP call = Rf_protect(b == nullptr ? Rf_lang2(f, a) : Rf_lang3(f, a, b));
    Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(b == nullptr ? 2 : 3);
}

// Whether a line is JSON whitespace alone.
bool is_blank(const unsigned char *text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
    return true;
}

// A text a worker could not load, refused as R's thread's load refuses it.
[[noreturn]] void stop_unloaded(const ks_loaded *entry, const ks_span *span) {
    if (entry->status == ks_load_status::nul) ks_stop_nul(entry->nul_offset);
    if (entry->status == ks_load_status::failed) ks_stop_load(&entry->error, span->text, span->length);
    Rf_error("cannot allocate memory to convert a JSON text");
}

// The value of t's line i, made on R's thread; a refusal of it raised with
// its place in state's where.
SEXP convert_line(run *r, task *t, size_t i) {
    double *where = REAL(VECTOR_ELT(r->state, 0));
    where[0] = t->before + static_cast<double>(i) + 1;
    where[1] = t->position + static_cast<double>(t->starts[i]);
    where[2] = static_cast<double>(i);
    const ks_loaded *entry = t->entries + i;
    if (entry->status != ks_load_status::ok) {
        // Only R's side names a blank line as such: the library says
        // the same of one that is blank and one cut short.
        where[4] = entry->status == ks_load_status::failed && is_blank(t->spans[i].text, t->spans[i].length);
        stop_unloaded(entry, t->spans + i);
    }
    return ks_decode_root(t->tape.bytes + entry->offset, r->context);
}

void show_task(run *r, task *t) {
    SEXP records = Rf_protect(Rf_ScalarReal(r->converted));
    call_r(r->show, records, Rf_ScalarReal(t->position + static_cast<double>(t->length)));
    Rf_unprotect(1);
    R_CheckUserInterrupt();
}

// Converts t on R's thread and hands its values on: to accept, or onto
// state's parts (n_parts of them so far).
void convert_task(run *r, task *t, R_xlen_t *n_parts) {
    if (t->tape.failed) Rf_error("cannot allocate memory to convert a JSON text");
    SEXP values = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(t->lines));
    SET_VECTOR_ELT(r->state, 1, values);
    double *where = REAL(VECTOR_ELT(r->state, 0));
    for (size_t i = 0; i < t->lines; i++)
        SET_VECTOR_ELT(values, static_cast<R_xlen_t>(i), convert_line(r, t, i));
    r->converted = t->before + static_cast<double>(t->lines);
    if (r->accept != R_NilValue) {
        where[3] = 1;
        call_r(r->accept, values, nullptr);
        where[3] = 0;
    } else {
        SEXP parts = VECTOR_ELT(r->state, 2);
        if (*n_parts == XLENGTH(parts)) {
            parts = Rf_lengthgets(parts, 2 * XLENGTH(parts));
            SET_VECTOR_ELT(r->state, 2, parts);
        }
        SET_VECTOR_ELT(parts, (*n_parts)++, values);
    }
    SET_VECTOR_ELT(r->state, 1, R_NilValue);
    show_task(r, t);
}

// A check's place in its task: the next line to convert.
struct check_run {
    run *r;
    task *t;
    size_t i;
    SEXP refused;
};
static_assert(std::is_trivially_destructible_v<check_run>);

SEXP check_lines(void *data) {
    auto *c = static_cast<check_run *>(data);
    for (; c->i < c->t->lines; c->i++)
        convert_line(c->r, c->t, c->i);
    return R_NilValue;
}

// Given each refusal, which it keeps (or raises again, when it is no
// refusal of the text); the check goes on after the refused line.
SEXP line_refused(SEXP condition, void *data) {
    auto *c = static_cast<check_run *>(data);
    call_r(c->refused, condition, nullptr);
    REAL(VECTOR_ELT(c->r->state, 0))[4] = 0;
    c->i++;
    return R_NilValue;
}

// Converts t's lines and drops their values, giving each refusal to
// refused: what a read would refuse, the check finds.
void check_task(run *r, task *t, SEXP refused) {
    if (t->tape.failed) Rf_error("cannot allocate memory to convert a JSON text");
    check_run c{r, t, 0, refused};
    while (c.i < t->lines)
        R_tryCatchError(check_lines, &c, line_refused, &c);
    r->converted = t->before + static_cast<double>(t->lines);
    show_task(r, t);
}

SEXP convert_all(void *data) {
    auto *r = static_cast<run *>(data);
    SET_VECTOR_ELT(r->state, 2, Rf_allocVector(VECSXP, 16));
    R_xlen_t n_parts = 0;
    for (;;) {
        task *t = ks_lines_next(r->p, ks_look_for_interrupt);
        if (t == nullptr) break;
        if (r->refused != R_NilValue) {
            check_task(r, t, r->refused);
        } else {
            convert_task(r, t, &n_parts);
        }
        ks_lines_done(r->p, t);
    }
    SET_VECTOR_ELT(r->state, 2, Rf_lengthgets(VECTOR_ELT(r->state, 2), n_parts));
    return R_NilValue;
}

// A table's run: the rows of the builder in state's third element, and
// flush(records), called when they reach limit rows, which hands them on
// and gives the builder of the next chunk.
struct table_run {
    run r;
    ks_table_rows *rows;
    SEXP flush;
    double limit;
};
static_assert(std::is_trivially_destructible_v<table_run>);

void chunk_full(table_run *tr, double records) {
    double *where = REAL(VECTOR_ELT(tr->r.state, 0));
    where[3] = 1;
    SEXP call = Rf_protect(Rf_lang2(tr->flush, Rf_ScalarReal(records)));
    SEXP builder = Rf_eval(call, R_GlobalEnv);
    SET_VECTOR_ELT(tr->r.state, 2, builder);
    Rf_unprotect(1);
    where[3] = 0;
    ks_table_rows_reopen(tr->rows, builder);
}

// Adds t's records to the table: its block whole where it fits in the
// chunk and the table takes it, else each text by the tape road on this
// thread, which gives its refusal or value as one thread does.
void table_task(table_run *tr, task *t) {
    double *where = REAL(VECTOR_ELT(tr->r.state, 0));
    size_t i = 0;
    while (i < t->lines) {
        double room = tr->limit - ks_table_rows_count(tr->rows);
        where[0] = t->before + static_cast<double>(i) + 1;
        where[1] = t->position + static_cast<double>(t->starts[i]);
        if (i == 0 && static_cast<double>(t->lines) <= room && ks_table_rows_block(tr->rows, &t->block)) {
            i = t->lines;
        } else {
            size_t n = t->lines - i;
            if (static_cast<double>(n) > room) n = static_cast<size_t>(room);
            for (size_t end = i + n; i < end; i++) {
                where[0] = t->before + static_cast<double>(i) + 1;
                where[1] = t->position + static_cast<double>(t->starts[i]);
                where[4] = is_blank(t->spans[i].text, t->spans[i].length);
                ks_table_rows_text(tr->rows, t->spans + i);
            }
        }
        if (ks_table_rows_count(tr->rows) >= tr->limit) chunk_full(tr, t->before + static_cast<double>(i));
    }
    tr->r.converted = t->before + static_cast<double>(t->lines);
    SEXP records = Rf_protect(Rf_ScalarReal(tr->r.converted));
    call_r(tr->r.show, records, Rf_ScalarReal(t->position + static_cast<double>(t->length)));
    Rf_unprotect(1);
    R_CheckUserInterrupt();
}

// A table check's place in its task: the next text to add.
struct table_check {
    table_run *tr;
    task *t;
    size_t i;
};
static_assert(std::is_trivially_destructible_v<table_check>);

SEXP check_table_texts(void *data) {
    auto *c = static_cast<table_check *>(data);
    task *t = c->t;
    double *where = REAL(VECTOR_ELT(c->tr->r.state, 0));
    for (; c->i < t->lines; c->i++) {
        if (ks_table_rows_count(c->tr->rows) >= c->tr->limit)
            chunk_full(c->tr, t->before + static_cast<double>(c->i));
        const ks_span *span = t->spans + c->i;
        where[0] = t->before + static_cast<double>(c->i) + 1;
        where[1] = t->position + static_cast<double>(t->starts[c->i]);
        where[4] = is_blank(span->text, span->length);
        // Loaded by a worker (where its block is not whole), it is refused
        // as R's thread's load refuses it.
        if (t->block.whole || t->tape.failed) {
            ks_table_rows_text(c->tr->rows, span);
            continue;
        }
        const ks_loaded *entry = t->entries + c->i;
        if (entry->status != ks_load_status::ok) stop_unloaded(entry, span);
        ks_table_rows_loaded(c->tr->rows, t->tape.bytes + entry->offset);
    }
    return R_NilValue;
}

// Given each refusal, which it keeps (or raises again); the check goes on
// after the refused text.
SEXP table_text_refused(SEXP condition, void *data) {
    auto *c = static_cast<table_check *>(data);
    call_r(c->tr->r.refused, condition, nullptr);
    REAL(VECTOR_ELT(c->tr->r.state, 0))[4] = 0;
    c->i++;
    return R_NilValue;
}

// A table check of t: its block whole where the table takes it, else each
// text by the tape road, as a read adds them, every refusal given to
// refused and the check gone on. No refusal hangs on the rows before it
// (each record is refused as a table of it alone refuses it), so the rows
// are dropped at each chunk's limit: the memory stays one chunk's.
void check_table_task(table_run *tr, task *t) {
    double *where = REAL(VECTOR_ELT(tr->r.state, 0));
    double rows = ks_table_rows_count(tr->rows);
    if (rows > 0 && rows + static_cast<double>(t->lines) > tr->limit) chunk_full(tr, t->before);
    where[0] = t->before + 1;
    where[1] = t->position;
    // A block is a task's: whole, it stays within the memory of the tasks.
    if (!ks_table_rows_block(tr->rows, &t->block)) {
        table_check c{tr, t, 0};
        while (c.i < t->lines)
            R_tryCatchError(check_table_texts, &c, table_text_refused, &c);
    }
    tr->r.converted = t->before + static_cast<double>(t->lines);
    show_task(&tr->r, t);
}

SEXP table_all(void *data) {
    auto *tr = static_cast<table_run *>(data);
    for (;;) {
        task *t = ks_lines_next(tr->r.p, ks_look_for_interrupt);
        if (t == nullptr) break;
        // A task whose worker found no memory for its lines' places has
        // no spans nor block of its own: what the slot holds is an earlier
        // task's.
        if (t->room < t->lines) Rf_error("cannot allocate memory to convert a JSON text");
        if (tr->r.refused != R_NilValue) {
            check_table_task(tr, t);
            ks_lines_done(tr->r.p, t);
            continue;
        }
        table_task(tr, t);
        ks_lines_done(tr->r.p, t);
    }
    return R_NilValue;
}

void end_on_jump(void *data, Rboolean jump) {
    auto *r = static_cast<run *>(data);
    if (jump) {
        ks_lines_end(r->p);
        r->p = nullptr;
    }
}


using pulled = ks_pulled;

const char *read_pulled(void *source, unsigned char *to, size_t n, size_t *got) {
    auto *s = static_cast<pulled *>(source);
    SEXP bytes = VECTOR_ELT(s->state, 4);
    if (bytes == R_NilValue || s->used == static_cast<size_t>(XLENGTH(bytes))) {
        SEXP call = Rf_protect(Rf_lang1(s->pull));
        bytes = Rf_eval(call, R_GlobalEnv);
        Rf_unprotect(1);
        SET_VECTOR_ELT(s->state, 4, bytes);
        s->used = 0;
        if (TYPEOF(bytes) != RAWSXP) {
            *got = 0;
            return "the connection could not be read";
        }
    }
    size_t left = static_cast<size_t>(XLENGTH(bytes)) - s->used;
    *got = n < left ? n : left;
    memcpy(to, RAW(bytes) + s->used, *got);
    s->used += *got;
    return nullptr;
}

double option(SEXP options, int i) {
    return Rf_asReal(VECTOR_ELT(options, i));
}

// Where a call's pipeline reads from: a file's reader, or a connection's
// pull() (a function).
struct call_source {
    ks_file_source file;
    pulled connection;
};
static_assert(std::is_trivially_destructible_v<call_source>);

// Starts the pipeline of a routine's call (see ks_pipeline_lines), with no
// more workers than the input has tasks.
ks_lines_pipeline *start_call(SEXP reader, SEXP options, SEXP state, const ks_block_options *blocks,
                               double chunk, call_source *source) {
    bool pull = TYPEOF(reader) == CLOSXP;
    if (pull) {
        source->connection = {reader, state, 0};
    } else {
        source->file = ks_file_source_of(reader);
    }
    auto task_bytes = static_cast<size_t>(option(options, 6));
    int threads = ks_pipeline_workers(ks_threads_arg(VECTOR_ELT(options, 1)), option(options, 8), task_bytes);
    SEXP report = VECTOR_ELT(state, 3);
    ks_lines_setup setup{option(options, 3), option(options, 4), Rf_asLogical(VECTOR_ELT(options, 5)) == TRUE,
                         task_bytes, static_cast<size_t>(option(options, 7)),
                         threads, blocks != nullptr, blocks, RAW(report), static_cast<size_t>(XLENGTH(report)),
                         pull, chunk, false};
    ks_lines_pipeline *p = pull ? ks_lines_start(read_pulled, &source->connection, &setup)
                                : ks_lines_start(ks_read_file_source, &source->file, &setup);
    if (p == nullptr) Rf_error("cannot start the threads and memory to read a file");
    return p;
}

} // namespace

const char *ks_read_file_source(void *source, unsigned char *to, size_t n, size_t *got) {
    return ks_file_source_read(*static_cast<ks_file_source *>(source), to, n, got);
}

const char *ks_read_pulled(void *source, unsigned char *to, size_t n, size_t *got) {
    return read_pulled(source, to, n, got);
}

int ks_pipeline_workers(int threads, double expected_bytes, size_t task_bytes) {
    if (ISNAN(expected_bytes)) return threads;
    double tasks = std::ceil(expected_bytes / static_cast<double>(task_bytes));
    return tasks < threads ? (tasks < 1 ? 1 : static_cast<int>(tasks)) : threads;
}

ks_lines_pipeline *ks_lines_start(ks_lines_read read, void *source, const ks_lines_setup *setup) {
    return ks_items_start(read, source, setup, nullptr);
}

ks_lines_pipeline *ks_items_start(ks_lines_read read, void *source, const ks_lines_setup *setup,
                                  const ks_items *items) {
    int workers = setup->workers;
    auto *p = static_cast<pipeline *>(calloc(1, sizeof(pipeline)));
    if (p == nullptr) return nullptr;
    if (items != nullptr) p->items = *items;
    p->read = read;
    p->source = source;
    p->first_read = true;
    p->skip = setup->skip;
    p->cut_lines = setup->skip;
    p->wanted = setup->wanted;
    p->chunk = setup->chunk;
    p->boundary = setup->skip + setup->chunk;
    p->bom = setup->bom;
    p->blocks = setup->blocks;
    p->block_options = setup->block_options;
    p->task_bytes = setup->task_bytes;
    p->block_bytes = setup->block_bytes;
    p->report = setup->report;
    p->report_size = setup->report_size;
    p->on_r_thread = setup->on_r_thread;
    p->places = setup->places;
    p->line = 1;
    // A few tasks a worker: one being converted, the others loaded ahead.
    p->n_slots = workers > 1 ? 3 * static_cast<size_t>(workers) : 1;
    p->slots = static_cast<task *>(calloc(p->n_slots, sizeof(task)));
    if (p->slots == nullptr || (workers > 1 && !start_threads(p, workers))) {
        end_pipeline(p);
        return nullptr;
    }
    return p;
}

ks_lines_task *ks_lines_next(ks_lines_pipeline *p, void (*waiting)(void)) {
    task *t = p->slots + p->next_take % p->n_slots;
    if (!p->threaded) {
        // One thread: each task cut and loaded as it is taken.
        if (!cut_task(p, t)) return nullptr;
        load_task(p, t);
        p->next_take++;
        return t;
    }
    size_t k = p->next_take;
    if (p->on_r_thread) cut_ahead(p);
    pthread_mutex_lock(&p->lock);
    while (t->state != slot_state::loaded && !(p->done && k >= p->cut)) {
        if (ks_wait_a_while(&p->ready, &p->lock)) {
            pthread_mutex_unlock(&p->lock);
            waiting();
            pthread_mutex_lock(&p->lock);
        }
    }
    bool end = t->state != slot_state::loaded;
    pthread_mutex_unlock(&p->lock);
    if (end) return nullptr;
    p->next_take++;
    return t;
}

void ks_lines_done(ks_lines_pipeline *p, ks_lines_task *t) {
    if (!p->threaded) return;
    pthread_mutex_lock(&p->lock);
    t->state = slot_state::empty;
    pthread_cond_signal(&p->room);
    pthread_mutex_unlock(&p->lock);
}

bool ks_lines_failed(const ks_lines_pipeline *p) {
    return p->failed;
}

void ks_lines_halt(ks_lines_pipeline *p) {
    halt(p);
}

size_t ks_lines_untaken(const ks_lines_pipeline *p, unsigned char *to) {
    size_t n = 0;
    for (size_t k = p->next_take; k < p->cut; k++) {
        const task *t = p->slots + k % p->n_slots;
        if (to != nullptr) memcpy(to + n, t->bytes, t->length);
        n += t->length;
    }
    if (to != nullptr && p->end > p->start) memcpy(to + n, p->buffer + p->start, p->end - p->start);
    return n + (p->end - p->start);
}

void ks_lines_place(const ks_lines_pipeline *p, double *position, double *line, double *chars) {
    *position = p->position - p->mark;
    *line = p->line;
    *chars = p->chars;
}

double ks_lines_mark(const ks_lines_pipeline *p) {
    return p->mark;
}

void ks_lines_end(ks_lines_pipeline *p) {
    end_pipeline(p);
}

// JSON Lines from a file's reader, or a connection's pull() (see
// read_pulled), as list values: options are list(bigint, threads, at, skip,
// wanted, bom, task_bytes, block_bytes, expected_bytes); state is
// list(where, values, parts, failure, block), which R's side reads when a
// line is refused (where: the line's number, its place in the stream, its
// index in values, whether the handler runs). Without accept, state's parts
// gets the values, a list of lists. failure, a raw vector of zeros, gets
// the reason the file could not be read (all its whole lines before it are
// converted). With refused (a check), each refusal goes to it and the
// values are dropped. The result is the lines converted, skipped ones
// included.
SEXP ks_pipeline_lines(SEXP reader, SEXP options, SEXP state, SEXP accept, SEXP show, SEXP refused) {
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, VECTOR_ELT(options, 0), VECTOR_ELT(options, 2));
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    call_source source;
    ks_lines_pipeline *p = start_call(reader, options, state, nullptr, R_PosInf, &source);
    run r{p, &context, state, accept, show, option(options, 3), refused};
    R_UnwindProtect(convert_all, &r, end_on_jump, &r, cont);
    ks_lines_end(r.p);
    Rf_unprotect(2);
    return Rf_ScalarReal(r.converted);
}

namespace {

// A table read, or a check where refused is a function: a check's tasks
// that are not whole have their lines loaded onto their tapes as well, and
// run to no chunk's end.
SEXP table_pipeline(SEXP reader, SEXP options, SEXP state, SEXP flush, SEXP show, SEXP refused) {
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, VECTOR_ELT(options, 0), VECTOR_ELT(options, 2));
    ks_table_rows *rows = ks_table_open_rows(VECTOR_ELT(state, 2), &context);
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    call_source source;
    bool check = refused != R_NilValue;
    auto *blocks = reinterpret_cast<ks_block_options *>(R_alloc(1, sizeof(ks_block_options)));
    *blocks = *ks_table_rows_block_options(rows, 0);
    blocks->tapes = check;
    ks_lines_pipeline *p =
        start_call(reader, options, state, blocks, check ? R_PosInf : option(options, 9), &source);
    table_run tr{{p, &context, state, R_NilValue, show, option(options, 3), refused}, rows, flush,
                 option(options, 9)};
    R_UnwindProtect(table_all, &tr, end_on_jump, &tr.r, cont);
    ks_lines_end(tr.r.p);
    Rf_unprotect(2);
    return Rf_ScalarReal(tr.r.converted);
}

} // namespace

// JSON Lines from a file's reader or a connection's pull() into a table
// builder, its rows made from the workers' column blocks: options are those
// of ks_pipeline_lines and the chunk's limit of rows; state is list(where,
// NULL, builder, failure, block), as for ks_pipeline_lines, where builder
// is the table's, which flush(records) replaces at each full chunk. The
// result is the lines converted, skipped ones included.
SEXP ks_pipeline_table(SEXP reader, SEXP options, SEXP state, SEXP flush, SEXP show) {
    return table_pipeline(reader, options, state, flush, show, R_NilValue);
}

// A table check: ks_pipeline_table's read, each refusal given to refused
// (a function of the condition) and the read gone on; flush(records) gives
// the builder that replaces the rows so far, which are dropped.
SEXP ks_pipeline_table_check(SEXP reader, SEXP options, SEXP state, SEXP flush, SEXP show, SEXP refused) {
    return table_pipeline(reader, options, state, flush, show, refused);
}
