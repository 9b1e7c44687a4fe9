// Private declarations shared by the units of kestle. Nothing here is part of
// an interface that R code can reach; R sees only the registered routines.
#ifndef KESTLE_H
#define KESTLE_H

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <Rversion.h>
#include <jansson.h>
#include <pthread.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Whether x has any attribute. R 4.5 made ANY_ATTRIB part of the API; older
// R answers the same through ATTRIB.
inline bool ks_any_attrib(SEXP x) {
#if R_VERSION < R_Version(4, 5, 0)
    return ATTRIB(x) != R_NilValue;
#else
    return ANY_ATTRIB(x);
#endif
}

// FNV-1a, for tables of keys: keys are short, and this runs once per key
// that is not found where it was last time.
inline size_t ks_key_hash(const char *key, size_t length) {
    std::uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < length; i++) {
        h ^= static_cast<unsigned char>(key[i]);
        h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
}

// Nesting of arrays and objects is limited to this many levels in both
// directions, so that whatever the encoder writes the parser reads back.
constexpr int ks_max_depth = 1024;

// Integers of magnitude up to 2^53 are exact in a double; the decoder refuses
// larger ones and the encoder writes integral doubles up to it as integers.
constexpr double ks_exact_integer_bound = 9007199254740992.0;
constexpr json_int_t ks_exact_integer_max = 9007199254740992LL;

// Which of 15, 16 and 17 significant digits a real's text may have to read
// back as it: bit 0 for 15, bit 1 for 16, bit 2 for 17, which always does
// (digits.cpp). The library writes every real of a text to one precision;
// the writers take the least that every real of the text allows: decimal
// data reads back from 15, where 17 would show 0.1 as 0.10000000000000001.
// Most reals allow every count from their shortest text's up, but not all:
// -2^966 reads back from 15 and 17 digits, not from 16.
unsigned ks_real_precisions(double v);
constexpr unsigned ks_any_precision = 7;
constexpr unsigned ks_full_precision = 4;
// What the reals of a loaded tree allow, within precisions (digits.cpp).
unsigned ks_tree_precisions(json_t *value, unsigned precisions);
// The library's dump flags with reals written to the least digits that
// precisions allows.
constexpr size_t ks_with_precision(size_t flags, unsigned precisions) {
    int digits = precisions & 1 ? 15 : precisions & 2 ? 16 : 17;
    return (flags & ~static_cast<size_t>(JSON_REAL_PRECISION(0x1F))) |
           static_cast<size_t>(JSON_REAL_PRECISION(digits));
}

// A finite double as JSON, by one rule for every writer: integral doubles
// within 2^53 read back as the same number, so they are written as integers;
// -0 stays a real to keep its sign.
inline bool ks_written_as_real(double v) {
    return std::floor(v) != v || std::fabs(v) > ks_exact_integer_bound || (v == 0 && std::signbit(v));
}
// *precisions narrowed to what a real v allows.
inline void ks_note_real(double v, unsigned *precisions) {
    if (*precisions != ks_full_precision) *precisions &= ks_real_precisions(v);
}
inline json_t *ks_finite_number(double v, unsigned *precisions) {
    if (ks_written_as_real(v)) {
        ks_note_real(v, precisions);
        return json_real(v);
    }
    return json_integer(static_cast<json_int_t>(v));
}

// The bytes of an R string as UTF-8, without a copy where they already are.
// ks_utf8_text fails, rather than rewriting anything, for a string marked as
// bytes and for a native string that is not valid in the session's encoding;
// bytes that claim to be UTF-8 are passed on for the library to check. The
// caller refuses NA first.
struct ks_text {
    const char *bytes; // NUL-terminated
    size_t length;
};
static_assert(std::is_trivially_destructible_v<ks_text>);
bool ks_utf8_text(SEXP s, ks_text *out);
bool ks_is_ascii(const char *s, size_t n);
// R's string of UTF-8 bytes (n at most INT_MAX), reused when it is the one
// kept in its slot of kept[first, first + slots), which its hash picks (and
// kept there otherwise): R's strings are immutable, and a reused one spares
// R's global string table its hashing and lookup, most of the cost of
// values that repeat. Long strings are seldom repeated, and are not hashed
// twice.
SEXP ks_kept_string(SEXP kept, R_xlen_t first, R_xlen_t slots, const char *bytes, size_t n);

// Value holder: an external pointer that owns the root of one JSON tree, so
// that an R error unwinding past the routine that built it cannot leak it.
SEXP ks_holder_create(void);
void ks_holder_set(SEXP holder, json_t *root);
json_t *ks_holder_release(SEXP holder);

// A step from a container to one of its values, on the stack of the call
// that converts the value. Only a refusal walks the chain, to name the place
// as a JSON Pointer; success never builds one.
struct path_frame {
    const path_frame *parent;
    const char *key; // an object member's key, or nullptr for an index
    size_t index;    // an array element's index (or the member's, without a key)
};
static_assert(std::is_trivially_destructible_v<path_frame>);
char *ks_json_pointer(const path_frame *frame);

// Parsing, shared with the table reader. A decode context is what the
// conversions of one call share: the holder of the tree being converted, the
// names of each shape of object seen so far, a count of values until the
// next look for an interrupt, and what to make of integers beyond 2^53.
// A JSON Pointer, its tokens unescaped (none: the whole document).
struct ks_pointer {
    size_t count;
    char **tokens;
};
static_assert(std::is_trivially_destructible_v<ks_pointer>);
// False for what is not RFC 6901 text; R's NULL is the whole document.
bool ks_pointer_parse(SEXP at, ks_pointer *out);
// The value the pointer names in a text's tape; frames (count of them) get
// its steps, the last naming the value. A pointer that names nothing is
// refused (pointer_not_found), its path the longest prefix that exists.
const unsigned char *ks_pointer_resolve(const unsigned char *root, const ks_pointer *pointer,
                                        path_frame *frames);
// An array index as a pointer's step writes one.
bool ks_pointer_index(const char *token, size_t *out);
// The refusal of a pointer whose step `token` names nothing, as a resolve
// refuses it: found names the steps before it; n is the array's length
// (past_end), kind what a scalar is ("a string").
enum class ks_pointer_missed { member, not_index, past_end, scalar };
[[noreturn]] void ks_pointer_missing(ks_pointer_missed why, const char *token, size_t n,
                                     const char *kind, const path_frame *found);

// tape: where a text loaded on R's thread is written out to be read, when a
// pointer names a part of it or a table is read from it.
// at: the part of each text that is converted, or nullptr for all of it.
struct ks_tape;
enum class ks_bigint { refuse, string, integer64 };
struct ks_decode_context {
    SEXP parts; // what the context owns, protected by its maker
    SEXP holder;
    SEXP shapes;
    SEXP strings; // short strings seen lately, to reuse (R's NULL until one is)
    R_xlen_t string_slots;
    ks_tape *tape;
    unsigned countdown;
    ks_bigint bigint;
    const ks_pointer *at;
    path_frame *at_frames;
};
static_assert(std::is_trivially_destructible_v<ks_decode_context>);
SEXP ks_new_decode_context(ks_decode_context *context); // protect the result
// The context of one text of `length` bytes: its table of kept strings no
// larger than such a text can fill.
void ks_size_for_input(ks_decode_context *context, size_t length);
// The value of the tape's item at `at`.
SEXP ks_decode_value(const unsigned char *at, int depth, const path_frame *parent,
                     ks_decode_context *context);
// The options every reader shares, from their R values: bigint's code and
// the pointer `at` (R's NULL: none).
void ks_reader_options(ks_decode_context *context, SEXP bigint, SEXP at);
// The value of a text's root as the reader asks: the part `at` names, its
// place (the frame naming it, nullptr for the root) and depth set.
const unsigned char *ks_reader_root(const unsigned char *root, ks_decode_context *context,
                                   const path_frame **place, int *depth);
SEXP ks_decode_root(const unsigned char *root, ks_decode_context *context);
// Loads one text into holder; may_hold_nul: search it for a NUL byte, which
// the library would take for its end (raw bytes not searched already).
json_t *ks_load(const unsigned char *text, size_t length, bool may_hold_nul, SEXP holder);
// The condition of a text the library refused to load, or that holds a NUL.
[[noreturn]] void ks_stop_load(const json_error_t *error, const unsigned char *text, size_t length);
[[noreturn]] void ks_stop_nul(size_t offset);
// The code of a load failure of text[0, length).
const char *ks_load_error_code(const json_error_t *error, const unsigned char *text, size_t length);
// Nesting deeper than ks_max_depth, refused as a read refuses it.
[[noreturn]] void ks_stop_depth(void);
// An integer beyond 2^53 as the caller asked: refused (at names it), its
// exact digits, or an integer64.
SEXP ks_wide_integer(json_int_t v, const path_frame *at, ks_bigint bigint);
void ks_string_input(SEXP s, const unsigned char **text, size_t *length);
// The bytes of one text, a length-1 character vector or a raw vector;
// true for raw bytes.
bool ks_input_bytes(SEXP x, const unsigned char **text, size_t *length);

// A text to load, in memory that stays in place for the whole call.
struct ks_span {
    const unsigned char *text;
    size_t length;
    bool may_hold_nul;
};
static_assert(std::is_trivially_destructible_v<ks_span>);

// JSON Lines, shared by the list and table readers and the file unit.
size_t ks_count_newlines(const unsigned char *bytes, size_t n);
// The spans of at most `most` lines of text[from, size) (the first joined to
// head), as the readers take them: a "\r" before a newline is no part of a
// line, and a line after the last newline counts only when it holds bytes
// (or head does); each says whether it may hold a NUL byte. starts, when given, gets where each line starts, from
// the start of text (negative for one begun in head). Returns the count.
size_t ks_line_spans(SEXP head, const unsigned char *text, size_t from, size_t size, size_t most,
                     ks_span *spans, long *starts);
// The span of element i of a character vector or of a list of strings and
// raw vectors, in UTF-8; false, with nothing refused, when the element
// cannot be read (NA, bytes, not text), which ks_stop_element refuses.
bool ks_element_span(SEXP x, R_xlen_t i, ks_span *span);
[[noreturn]] void ks_stop_element(SEXP x, R_xlen_t i);

// Worker threads (threads.cpp) that load texts ahead of the main thread
// and write each onto a tape, which the main thread converts in order. A
// span is a text, in memory that stays in place for the whole call. Texts
// go to workers (readers' and writers') in tasks of this many.
constexpr size_t ks_task_texts = 256;
// What a worker made of a text: where its tape starts in its task's tape,
// or why there is none.
enum class ks_load_status { ok, failed, nul, no_memory };
struct ks_loaded {
    size_t offset;
    ks_load_status status;
    size_t nul_offset;
    json_error_t error;
};
static_assert(std::is_trivially_destructible_v<ks_loaded>);
// The pool itself, free of R: ks_pool_start gives nullptr when it cannot
// start every worker; ks_pool_get waits for text i (calling waiting now and
// then) and gives its entry and its task's tape; ks_pool_done says text i
// is converted, so that its task's slot may be written over; ks_pool_end
// stops and joins the workers and frees every tape.
struct ks_pool;
ks_pool *ks_pool_start(const ks_span *spans, size_t n, int threads);
// Starts a thread of kestle's with every signal that can wait blocked, so
// that R's handlers (an interrupt, a profiling tick, a child's end) run on
// R's thread, never on a worker in the middle of a load.
int ks_thread_create(pthread_t *id, void *(*run)(void *), void *data);
const ks_loaded *ks_pool_get(ks_pool *pool, size_t i, const ks_tape **tape, void (*waiting)(void));
void ks_pool_done(ks_pool *pool, size_t i);
void ks_pool_end(ks_pool *pool);
// Calls each(data, i, root) on the main thread for the texts in order, root
// the tape of a text loaded by one of `threads` worker threads (or on the
// main thread, when no worker can start); a text that failed to load is
// refused before its call, after fail(data, i), which may name its place.
// Every worker is joined and every tape freed before this returns or an R
// error leaves it.
using ks_each_tree = void (*)(void *data, size_t i, const unsigned char *root);
using ks_each_failure = void (*)(void *data, size_t i);
void ks_load_on_threads(const ks_span *spans, size_t n, int threads, ks_each_tree each,
                        ks_each_failure fail, void *data);
// The same, but a text that fails to load (or holds a NUL, or finds no
// memory) is not refused: the texts before it are converted, and its index
// is returned (n when none failed).
size_t ks_load_until_failure(const ks_span *spans, size_t n, int threads, ks_each_tree each, void *data);
// Elements [from, from + ks_texts_at_once) of x (at most to), through
// ks_load_on_threads: their text in UTF-8 is found first, on this thread,
// up to one that cannot be read, refused once those before it are.
// Taken so many at a time, the spans and converted texts of one piece are
// given back before the next, and an interrupt is seen between pieces.
constexpr R_xlen_t ks_texts_at_once = 1 << 16;
void ks_load_elements_on_threads(SEXP x, R_xlen_t from, R_xlen_t to, int threads,
                                 ks_each_tree each, ks_each_failure fail, void *data);
// The elements of a list of records (x) written by `threads` worker threads
// (tape.cpp), each text handed to take(data, i, text, size) on the main
// thread in order; alone(data, i) writes record i on the main thread, and
// hands it to take, or refuses it. False, with nothing written, when no
// worker can start.
using ks_take_each = void (*)(void *data, size_t i, const char *text, size_t size);
using ks_write_alone = void (*)(void *data, size_t i);
bool ks_write_records_on_threads(SEXP x, int threads, size_t flags, ks_take_each take,
                                 ks_write_alone alone, void *data);
// The pool of those workers, free of R (tape.cpp). A tape holds records as
// plain bytes: an op each, integers and reals followed by their 8 bytes,
// strings and keys by 4 bytes of length and their UTF-8; containers end
// with close, records with end. ks_tape_pool_run fills the tape with each
// record in order (fill(data, i, tape); false: not plain data, and the
// record is written alone, once all before it are taken) and hands each
// text to take in order; look is called now and then (while waiting, and
// between records). ks_tape_pool_end stops and joins the workers.
enum ks_tape_op : unsigned char {
    ks_op_null = 'n',
    ks_op_true = 't',
    ks_op_false = 'f',
    ks_op_integer = 'i',
    ks_op_real = 'd',
    ks_op_string = 's',
    ks_op_key = 'k',
    ks_op_array = '[',
    ks_op_object = '{',
    ks_op_close = ']',
    ks_op_end = 'e',
};
struct ks_tape {
    unsigned char *bytes;
    size_t used;
    size_t capacity;
    bool failed; // malloc could not make room
};
static_assert(std::is_trivially_destructible_v<ks_tape>);
// Puts op and its value (size bytes; the text of a string or key).
bool ks_tape_put(ks_tape *tape, ks_tape_op op, const void *value, size_t size);
using ks_tape_fill = bool (*)(void *data, size_t i, ks_tape *tape);
struct ks_tape_pool;
ks_tape_pool *ks_tape_pool_start(int threads, size_t flags);
void ks_tape_pool_run(ks_tape_pool *pool, size_t n, ks_tape_fill fill, ks_take_each take,
                      ks_write_alone alone, void (*look)(void), void *data);
void ks_tape_pool_end(ks_tape_pool *pool);
// A data frame's list cell onto the tape as a record of its own, nested
// depth deep in what is written (false: not plain data, or too deep); a
// worker builds it back (nullptr where the library refuses a part of it),
// narrowing *precisions. ks_tape_note_reals narrows *precisions to what
// every real on the tape allows.
bool ks_tape_cell(ks_tape *tape, SEXP x, int depth);
json_t *ks_tape_build(const unsigned char **at, unsigned *precisions);
void ks_tape_note_reals(const ks_tape *tape, unsigned *precisions);
// Waits on changed (lock held) for at most 50 ms; true when the time ran
// out, so that the main thread can look for an interrupt now and then.
bool ks_wait_a_while(pthread_cond_t *changed, pthread_mutex_t *lock);
// Sets stop under lock, wakes every worker and joins the `started` of them,
// then destroys the lock and the condition: the end of every pool.
void ks_join_workers(pthread_mutex_t *lock, pthread_cond_t *changed, bool *stop, const pthread_t *ids,
                     int started);
void ks_look_for_interrupt(void);
// Runs body(data) under R_UnwindProtect with cont (made by the caller
// before any worker started); a jump out of it calls stop(data) first,
// which joins the workers.
void ks_run_stopping(SEXP cont, SEXP (*body)(void *data), void (*stop)(void *data), void *data);
// The number of threads an R argument asks for (1 or more).
int ks_threads_arg(SEXP threads);

// One root array split into its elements (split.cpp): the spans of its
// elements, from the scan, go onto spans as ks_span records; false when the
// text is not plainly one array (the whole read then refuses it). Documents
// smaller than ks_split_least are read whole: the scan would not pay. On one
// thread too, a split array is read element by element, so that no tree of
// the whole document is ever made.
constexpr size_t ks_split_least = 1 << 20;
// One document's bytes, whether its root array may be split (it is large
// enough, and no `at` names a part), and the workers that read it then.
// ks_open_document also makes the decode context, and gives its parts to
// protect.
struct ks_document {
    const unsigned char *text;
    size_t length;
    bool raw_input;
    bool split;
    int workers;
};
static_assert(std::is_trivially_destructible_v<ks_document>);
SEXP ks_open_document(SEXP x, SEXP bigint, SEXP threads, SEXP at, ks_decode_context *context,
                      ks_document *doc);
bool ks_split_array(const unsigned char *text, size_t length, bool may_hold_nul, ks_tape *spans);
// Where the element that starts at text[from] ends: the offset of the ','
// or ']' after it, by the same scan, or length when the text ends first
// (or brackets do not match).
size_t ks_element_end(const unsigned char *text, size_t from, size_t length);
// Puts the span text[0, length) on spans; false when there is no room.
bool ks_add_span(ks_tape *spans, const unsigned char *text, size_t length, bool may_hold_nul);
// The elements converted through ks_load_on_threads by each (called with
// the element's index); false when anything on the way was refused, the
// workers joined: the caller then reads the document whole, which raises
// the refusal as a whole read does.
bool ks_convert_split(const ks_span *spans, size_t n, int threads, ks_each_tree each, void *data);

// A table builder taking rows one at a time (tables.cpp): each the record on
// a tape, which `at` names, one level inside the root. The handle is R_alloc
// memory, for the call that opened it.
struct ks_table_rows;
ks_table_rows *ks_table_open_rows(SEXP builder, ks_decode_context *context);
// depth: the containers the record lies within.
void ks_table_add_row(ks_table_rows *rows, const unsigned char *tape, const path_frame *at, int depth);
// For the read pipeline's tables: what the workers make its blocks with
// (R_alloc memory, for the call); the rows held; a block taken whole
// (false: it does not fit, and its texts go by the tape road); one text
// loaded and added on R's thread; the rows opened again on the builder that
// follows a chunk.
struct ks_block;
struct ks_block_options;
// depth: the containers each text's root lies within (an element: 1).
const ks_block_options *ks_table_rows_block_options(const ks_table_rows *rows, int depth);
double ks_table_rows_count(const ks_table_rows *rows);
bool ks_table_rows_block(ks_table_rows *rows, const ks_block *b);
// The same for a block of a root array's elements, the first of them
// element `first`.
bool ks_table_rows_elements(ks_table_rows *rows, const ks_block *b, size_t first);
void ks_table_rows_text(ks_table_rows *rows, const ks_span *span);
// The same for a text a worker loaded onto a tape: root is its start.
void ks_table_rows_loaded(ks_table_rows *rows, const unsigned char *root);
void ks_table_rows_reopen(ks_table_rows *rows, SEXP builder);

// Typed column blocks (columns.cpp): what a worker makes of a task of
// records for a table, free of R. Each column the task saw, in the order it
// first came, holds a tag and a value for every record of the task (the
// value an integer's or double's bits, a string's index among the task's
// distinct strings, or where a cell that must be an R value starts on the
// block's tape). A block that R's thread cannot take whole (a text that did
// not load, a record that is not an object or that the pointer does not
// name, an integer beyond 2^53 or a container at the depth limit inside a
// nested value, a string or key too long for R, a flattened path made twice,
// a form column's text that names no value) says so, and its texts are read
// by the tape road instead, which gives their refusal or value.
enum ks_cell_tag : unsigned char {
    ks_cell_missing, ks_cell_null, ks_cell_false, ks_cell_true, ks_cell_integer,
    ks_cell_wide,    // beyond R's integer range, exact in a double
    ks_cell_huge,    // beyond 2^53
    ks_cell_real, ks_cell_string, ks_cell_other
};
// A declared column of a form (a Date, a POSIXct, a factor), as a worker
// checks and converts its texts: its name's UTF-8, and a factor's levels in
// UTF-8 with their index by hash (-1: empty; the first of equal levels is
// found first), all copied where R's thread leaves them alone.
enum ks_column_form : int { ks_form_plain, ks_form_date, ks_form_datetime, ks_form_factor };
struct ks_block_form {
    const char *name;
    size_t name_length;
    ks_column_form form;
    const char *const *levels;
    const size_t *level_lengths;
    const int *index;
    size_t index_mask;
};
static_assert(std::is_trivially_destructible_v<ks_block_form>);
// What a call asks of its blocks: each member of a nested object a column
// named by its path (flatten), the record the pointer names in each text
// (at: nullptr or no steps for the whole text), the columns of a form, and
// how deep the record lies (a root array's element is one level in). With
// columns declared, a record that is an array is a row of their values by
// position: names holds the declared names' UTF-8 (nullptr: none declared,
// and such a record is refused by the tape road).
struct ks_block_options {
    bool flatten;
    const ks_pointer *at;
    const ks_block_form *forms;
    size_t n_forms;
    int depth;
    const char *const *names;
    const size_t *name_lengths;
    size_t n_names;
    // A check's: a task whose block is not whole has its lines loaded onto
    // its tape as well, for R's thread to add them one by one unloaded.
    bool tapes;
};
static_assert(std::is_trivially_destructible_v<ks_block_options>);
// A form column's text as the value its column holds (a day or an instant as
// a double's bits, a level's code as an integer); false when the text is no
// such value, which the tape road refuses. Free of R.
bool ks_form_value(const ks_block_form *form, const char *text, size_t length, std::uint64_t *bits);
struct ks_block_column {
    size_t key;        // where its key starts in the block's keys: its path,
    size_t key_length; // flattened
    size_t leaf;       // where the member's own key starts in the path
    size_t leaf_length;
    long parent;       // the block's column of the object it is a member of, or -1
    int depth;         // its values' depth as the list reader counts it
    const ks_block_form *form; // nullptr: a plain column
    unsigned char *tags;     // rows of them
    std::uint64_t *values;   // rows of them
    unsigned seen;           // 1 << tag for each tag it holds
    std::int64_t smallest;   // of its huge integers
};
static_assert(std::is_trivially_destructible_v<ks_block_column>);
struct ks_block {
    size_t rows;
    size_t row_capacity;
    bool whole; // false: R's thread reads the task's texts by the tape road
    size_t columns;
    size_t column_capacity;
    ks_block_column *cols;
    ks_tape keys;
    ks_tape bytes;           // the distinct strings, one after another
    size_t *starts;          // strings + 1 of them: where each string starts
    size_t strings;
    size_t string_capacity;
    std::uint32_t *index;    // the strings by hash (0: empty, else string + 1)
    size_t index_size;
    ks_tape cells;           // the cells that must be R values
};
static_assert(std::is_trivially_destructible_v<ks_block>);
// Makes the block of spans[0, n); free of R, for any thread.
void ks_block_make(ks_block *block, const ks_span *spans, size_t n, const ks_block_options *options);
void ks_block_free(ks_block *block);
// A pool whose workers make a block of each task (threads.cpp), given in
// task order: ks_pool_block waits for task k, ks_pool_task_done lets its
// slot be written over. nullptr when the workers cannot start.
ks_pool *ks_pool_start_blocks(const ks_span *spans, size_t n, int threads, const ks_block_options *options);
const ks_block *ks_pool_block(ks_pool *pool, size_t k, void (*waiting)(void));
void ks_pool_task_done(ks_pool *pool, size_t k);

// Encoding, shared with the table writer. The walk of one value carries the
// holder of its tree, a bound on the length of its text (kept as values are
// attached; it holds unless the text needs many escapes), and a count of
// values until the next look for an interrupt.
struct ks_encode_walk {
    SEXP holder;
    size_t text_bound;
    unsigned countdown;
    // Data frames (as arrays of rows) and integer64 written; the strict
    // routine (ks_encode) refuses every classed object.
    bool extended;
    // The significant digits the reals built so far allow.
    unsigned precisions = ks_any_precision;
};
static_assert(std::is_trivially_destructible_v<ks_encode_walk>);
// bit64's integer64, with its class as its only attribute (nothing else
// classed is written).
bool ks_is_integer64(SEXP x);
// I(): whether AsIs is x's one class; x's class without AsIs (NULL for
// none); whether the class is x's one attribute.
bool ks_is_plain_as_is(SEXP x);
SEXP ks_class_without_as_is(SEXP x);
bool ks_only_class_attribute(SEXP x);
// Element i of an atomic vector as a JSON scalar (NA refused); at names it.
json_t *ks_encode_scalar(SEXP x, R_xlen_t i, const path_frame *at, unsigned *precisions);
// Hands a new value to its parent (to the walk's holder when parent is null).
void ks_encode_attach(json_t *value, json_t *parent, const char *key, ks_encode_walk *walk,
                      const path_frame *at);
// Encodes any R value as a member of parent (an element when key is null).
void ks_encode_member(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                      const path_frame *at);
// The library's dump flags for compact text: any value at the top, and
// doubles with 17 significant digits, so that they read back bit for bit;
// the package's writers lower that to what each text's reals need.
constexpr size_t ks_compact_flags = JSON_COMPACT | JSON_ENCODE_ANY | JSON_REAL_PRECISION(17);
static_assert(ks_compact_flags == 0x8A20, "compact, any root, 17 significant digits");
// A data frame as a member of parent: an array of its rows (rows.cpp).
void ks_encode_table(SEXP df, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                     const path_frame *at);
// Texts written one after another into a buffer that grows when one does
// not fit; many records share one buffer.
struct ks_text_buffer {
    char *bytes;
    size_t used; // what the caller keeps
    size_t capacity;
    size_t flags; // the library's dump flags: compact unless indented
};
static_assert(std::is_trivially_destructible_v<ks_text_buffer>);
ks_text_buffer ks_new_text_buffer(size_t capacity, bool indent);
// Writes root's text after the kept bytes, with room for one byte more, and
// returns its size.
size_t ks_dump_after(json_t *root, ks_text_buffer *buffer);

// Error conditions. Both raisers evaluate R's stop() and never return. The
// encode error's path is the JSON Pointer of the refused value (nullptr for
// none); value_class is the class of a refused classed object, or R's NULL.
[[noreturn]] void ks_stop_parse_error(const char *message, int line, int column, int position,
                                      const char *code, const char *path);
[[noreturn]] void ks_stop_encode_error(const char *message, const char *path, SEXP value_class);
const char *ks_error_code_name(const json_error_t *error);

// Interrupts. A long loop looks for a pending interrupt every so many values,
// with R_CheckUserInterrupt where everything it made belongs to R or to a
// holder. Where a jump must not happen (inside a library callback) it asks
// with ks_interrupt_pending, which takes the interrupt without jumping, and
// leaves later from its own frame with ks_leave_interrupted, which signals
// the interrupt condition as R does and returns to the top level.
constexpr unsigned ks_interrupt_interval = 1u << 16;
// One more value: every ks_interrupt_interval of them, a look for an
// interrupt, which may leave from here.
inline void ks_count_value(unsigned *countdown) {
    if (--*countdown == 0) {
        *countdown = ks_interrupt_interval;
        R_CheckUserInterrupt();
    }
}
bool ks_interrupt_pending(void);
[[noreturn]] void ks_leave_interrupted(void);

// R stores every routine as DL_FUNC and calls it with its registered number of
// arguments; the detour through void (*)(void) says the cast is deliberate.
template <typename F> DL_FUNC ks_routine(F *f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

// What a worker hands R's thread for each text it loads (handover.cpp): the
// tree written out, in the order R's thread reads it, as plain bytes of its
// own, so that the tree is freed on the thread that made it and R's thread
// reads memory laid out one item after another. An item is its op and then:
// nothing for null, true and false; 8 bytes of integer or double; a
// string's 8 bytes of length and its UTF-8; a container's 8 bytes of count
// and 8 of size (the bytes of its members, so that it is skipped at once),
// then its members. An object's member is its key's 8 bytes of length, its
// UTF-8 and a NUL (keys are C strings in path frames), then its value.
struct ks_item {
    ks_tape_op op;
    size_t count;               // a container's members, a string's bytes
    const char *text;           // a string's bytes
    json_int_t integer;
    double real;
    const unsigned char *first; // a container's first member
    const unsigned char *next;  // the item after this one
};
static_assert(std::is_trivially_destructible_v<ks_item>);
inline std::uint64_t ks_tape_word(const unsigned char *at) {
    std::uint64_t v;
    memcpy(&v, at, sizeof v);
    return v;
}
inline ks_item ks_read_item(const unsigned char *at) {
    ks_item item{static_cast<ks_tape_op>(at[0]), 0, nullptr, 0, 0, nullptr, at + 1};
    switch (item.op) {
    case ks_op_integer:
        memcpy(&item.integer, at + 1, sizeof item.integer);
        item.next = at + 9;
        break;
    case ks_op_real:
        memcpy(&item.real, at + 1, sizeof item.real);
        item.next = at + 9;
        break;
    case ks_op_string:
        item.count = static_cast<size_t>(ks_tape_word(at + 1));
        item.text = reinterpret_cast<const char *>(at + 9);
        item.next = at + 9 + item.count;
        break;
    case ks_op_array:
    case ks_op_object:
        item.count = static_cast<size_t>(ks_tape_word(at + 1));
        item.first = at + 17;
        item.next = item.first + ks_tape_word(at + 9);
        break;
    default:
        break;
    }
    return item;
}
// An object's member at `at`: its key, and where its value starts.
struct ks_member {
    const char *key; // NUL-terminated
    size_t length;
    const unsigned char *value;
};
static_assert(std::is_trivially_destructible_v<ks_member>);
inline ks_member ks_read_member(const unsigned char *at) {
    auto length = static_cast<size_t>(ks_tape_word(at));
    return {reinterpret_cast<const char *>(at + 8), length, at + 8 + length + 1};
}
// Writes value onto the tape; false when malloc could not make room. Free
// of R, for any thread.
bool ks_tape_tree(ks_tape *tape, const json_t *value);
// Room for n more bytes on a tape; false (and failed) when there is none.
bool ks_tape_room(ks_tape *tape, size_t n);
// A tape owned by an R object (an external pointer whose finalizer frees
// it), so that a jump out of the routine reading it leaks nothing. Protect
// the result.
SEXP ks_tape_holder(ks_tape **tape);
// The tape of a tree that the holder of context owns: the tree is freed
// once written, before R's thread reads the tape.
const unsigned char *ks_tape_of_held(json_t *root, SEXP holder, ks_tape *tape);
// Done with the tape's text: its room is kept only when it is small.
void ks_tape_let_go(ks_tape *tape);
// Done with the tape: its room is given back now, not when R's collector
// finalizes its holder, which may be many calls later.
void ks_tape_free(ks_tape *tape);

// A reader of a file (files.cpp) as the read pipeline's reader thread
// reads it: up to n bytes into to, *got of them; nullptr, or the reason of
// a failure. Free of R; the handle is that thread's alone while it reads.
struct ks_file_source {
    void *state;
};
static_assert(std::is_trivially_destructible_v<ks_file_source>);
ks_file_source ks_file_source_of(SEXP reader);
const char *ks_file_source_read(ks_file_source source, unsigned char *to, size_t n, size_t *got);
// Loads a text onto a tape as the pools do (threads.cpp): free of R.
void ks_load_span(const ks_span *span, ks_loaded *entry, ks_tape *tape);

// The read pipeline of JSON Lines (pipeline.cpp), free of R but for its
// routine. read(source, ...) gives the stream's next bytes as
// ks_file_source_read does. A reader thread (R's thread, before it waits
// for a task, when on_r_thread) cuts them into tasks of whole
// lines of about task_bytes (a longer line is a task of its own), past the
// first `skip` lines (a mark first when bom) and up to `wanted` lines
// (skipped ones included; Inf for all), no task reaching past the end of
// a chunk of `chunk` lines; `workers` threads load them (none
// when 1: each task is cut and loaded as it is taken). ks_lines_next gives
// the next task in order, calling waiting now and then while it waits, or
// nullptr at the end; ks_lines_done gives its slot back. A failure to read
// ends the tasks; its reason goes into report once the threads are joined.
// ks_lines_end stops and joins every thread and frees everything.
enum class ks_task_state : unsigned char { empty, cut, loaded };
struct ks_lines_task {
    unsigned char *bytes;
    size_t length;
    size_t capacity;
    double before;   // lines before its first in the stream, skipped ones included
    double position; // of its first byte in the stream
    size_t lines;
    ks_span *spans;   // each line, its ending left out
    size_t *starts;   // where each line starts in bytes
    ks_loaded *entries;
    size_t room;      // lines the three arrays hold
    ks_tape tape;     // failed: there was no memory for the arrays or the tape
    ks_block block;   // a table's task: its records as column blocks, not tapes
    ks_task_state state;
    double line, chars; // the place of its first byte (line, characters into it), where places are counted
};
static_assert(std::is_trivially_destructible_v<ks_lines_task>);
using ks_lines_read = const char *(*)(void *source, unsigned char *to, size_t n, size_t *got);
struct ks_lines_setup {
    double skip;
    double wanted;
    bool bom;
    size_t task_bytes;
    size_t block_bytes;
    int workers;
    bool blocks; // each task made into a column block, not loaded onto its tape
    const ks_block_options *block_options; // what the blocks are made with
    unsigned char *report; // report_size bytes, or nullptr
    size_t report_size;
    bool on_r_thread; // read calls R: R's thread reads and cuts, in ks_lines_next
    double chunk; // lines a chunk holds after the skipped ones (Inf: by size alone)
    bool places;      // count the line and column of every byte cut, past a mark
};
static_assert(std::is_trivially_destructible_v<ks_lines_setup>);
struct ks_lines_pipeline;
// The read of a file's native reader (a ks_file_source), for any thread.
const char *ks_read_file_source(void *source, unsigned char *to, size_t n, size_t *got);
// A connection's bytes, which R's side reads, for R's thread only: pull()
// gives the next block (none at the end; NULL when it could not be read,
// whose failure R's side keeps), held in state's fifth element while its
// bytes are served, the first `used` of them served so far.
struct ks_pulled {
    SEXP pull;
    SEXP state;
    size_t used;
};
static_assert(std::is_trivially_destructible_v<ks_pulled>);
const char *ks_read_pulled(void *source, unsigned char *to, size_t n, size_t *got);
// No more workers than an input of expected_bytes (NaN: unknown) has tasks.
int ks_pipeline_workers(int threads, double expected_bytes, size_t task_bytes);
ks_lines_pipeline *ks_lines_start(ks_lines_read read, void *source, const ks_lines_setup *setup);
// Items other than lines (the elements of a root array): cut(cutter, bytes,
// avail, least, at_end, ...) looks at the bytes not yet cut (those it saw
// before come first again) and says whether they hold the next task (its
// *lead bytes passed over, then *take bytes holding *items whole items, of
// least bytes where it can), want more bytes, or end the tasks; split puts
// where each of a task's n items lies onto spans and starts. The cutter's
// state is the caller's, read once ks_lines_end has joined the threads.
enum class ks_cut : unsigned char { task, more, end };
struct ks_items {
    ks_cut (*cut)(void *cutter, const unsigned char *bytes, size_t avail, size_t least, bool at_end,
                  size_t *lead, size_t *take, size_t *items);
    void (*split)(const unsigned char *bytes, size_t length, size_t n, ks_span *spans, size_t *starts);
    void *cutter;
};
static_assert(std::is_trivially_destructible_v<ks_items>);
ks_lines_pipeline *ks_items_start(ks_lines_read read, void *source, const ks_lines_setup *setup,
                                  const ks_items *items);
// The elements of a root array as the pipeline's items (arrays.cpp), cut by
// the scan of strings, escapes and brackets that splits a document, at most
// `wanted` of them (Inf: all); tasks end where the elements skipped do and
// at every `chunk` elements after them (Inf: by size alone). Where the scan
// meets what is not plainly an array of elements, the tasks end; clean says
// whether they ended at the array's end, blanks alone after it, or with
// every element wanted cut.
enum class ks_cut_phase : unsigned char { before, opened, comma, inside, closed, stopped };
struct ks_element_cutter {
    ks_cut_phase phase;
    bool in_string;
    size_t depth;
    size_t scanned; // offsets count from the first byte not yet cut
    size_t lead;    // the array's opening, before the task's first element
    size_t whole;   // the bytes of the whole elements so far, separators included
    size_t items;
    double left;     // elements still to cut
    bool clean;
    double cut;      // elements in the tasks before
    double boundary; // the count of elements where the next task must start
    double chunk;
    bool closed; // the last element cut was the array's last
};
static_assert(std::is_trivially_destructible_v<ks_element_cutter>);
ks_items ks_element_items(ks_element_cutter *cutter, double wanted, double skip, double chunk);
ks_lines_task *ks_lines_next(ks_lines_pipeline *p, void (*waiting)(void));
void ks_lines_done(ks_lines_pipeline *p, ks_lines_task *t);
bool ks_lines_failed(const ks_lines_pipeline *p);
// Stops and joins every thread, the tasks and bytes kept until ks_lines_end.
void ks_lines_halt(ks_lines_pipeline *p);
// Once halted: the bytes read and not taken by R's thread after the last
// task it took (the tasks cut after it, then the bytes not yet cut), in the
// stream's order, copied to `to` unless it is nullptr; their count.
size_t ks_lines_untaken(const ks_lines_pipeline *p, unsigned char *to);
// The place of the bytes not yet cut (with places counted): the stream
// offset past a mark, its line and the characters before it on that line.
void ks_lines_place(const ks_lines_pipeline *p, double *position, double *line, double *chars);
// The bytes of a mark skipped at the stream's start (0 or 3).
double ks_lines_mark(const ks_lines_pipeline *p);
void ks_lines_end(ks_lines_pipeline *p);
// Moves a place (its line from 1, and the characters before it on that
// line) over n bytes: a character counts at its first byte, a NUL not at all.
void ks_advance_place(const unsigned char *bytes, size_t n, double *line, double *chars);

// The .Call routines, registered in init.cpp.
extern "C" {
SEXP ks_parse(SEXP x);
SEXP ks_encode(SEXP x);
SEXP ks_version(void);
SEXP ks_parse_each(SEXP x, SEXP bigint, SEXP threads, SEXP at);
SEXP ks_parse_lines(SEXP head, SEXP block, SEXP size, SEXP bigint, SEXP threads, SEXP at);
SEXP ks_encode_each(SEXP x, SEXP threads);
SEXP ks_encode_lines(SEXP x, SEXP threads);
SEXP ks_encode_document(SEXP x, SEXP pretty);
SEXP ks_format(SEXP x, SEXP pretty);
SEXP ks_table_new(SEXP columns, SEXP flatten, SEXP names_of);
SEXP ks_table_finish(SEXP builder);
SEXP ks_parse_document(SEXP x, SEXP bigint, SEXP threads, SEXP at);
SEXP ks_table_document(SEXP x, SEXP columns, SEXP bigint, SEXP threads, SEXP at, SEXP flatten);
SEXP ks_table_each(SEXP builder, SEXP x, SEXP bigint, SEXP threads, SEXP at);
SEXP ks_table_reserve(SEXP builder, SEXP rows);
SEXP ks_table_lines(SEXP builder, SEXP head, SEXP block, SEXP range, SEXP limit, SEXP bigint,
                    SEXP threads, SEXP at);
SEXP ks_table_encode(SEXP df, SEXP mode, SEXP range, SEXP current, SEXP threads);
SEXP ks_array_read(SEXP state, SEXP block, SEXP end, SEXP limit, SEXP builder, SEXP bigint,
                   SEXP threads, SEXP at, SEXP walk);
SEXP ks_pipeline_lines(SEXP reader, SEXP options, SEXP state, SEXP accept, SEXP show, SEXP refused);
SEXP ks_pipeline_table(SEXP reader, SEXP options, SEXP state, SEXP flush, SEXP show);
SEXP ks_pipeline_table_check(SEXP reader, SEXP options, SEXP state, SEXP flush, SEXP show, SEXP refused);
SEXP ks_pipeline_array(SEXP reader, SEXP options, SEXP state, SEXP hand);
SEXP ks_file_open(SEXP path);
SEXP ks_file_read(SEXP reader, SEXP size);
SEXP ks_stream_feed(SEXP reader, SEXP bytes);
SEXP ks_file_codes(void);
SEXP ks_file_size(SEXP reader);
SEXP ks_file_window(SEXP reader, SEXP range);
SEXP ks_file_line_starts(SEXP reader, SEXP offsets);
SEXP ks_file_count_lines(SEXP reader, SEXP range);
SEXP ks_file_close(SEXP x);
SEXP ks_file_create(SEXP path);
SEXP ks_file_write(SEXP writer, SEXP bytes);
SEXP ks_file_commit(SEXP writer);
SEXP ks_usable_cores(void);
}

#endif
