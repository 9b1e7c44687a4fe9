// Parsing: JSON text to R values. The library loads the whole text into a
// tree, which a value holder owns while the tree is converted depth first.
#include "kestle.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t load_flags = JSON_REJECT_DUPLICATES | JSON_DECODE_ANY;
static_assert(load_flags == 5, "reject duplicate keys and accept any value at top level");

[[noreturn]] void stop_unplaced(const char *message, const char *code) {
    ks_stop_parse_error(message, -1, -1, -1, code, nullptr);
}

[[noreturn]] void stop_integer_precision(json_int_t v, const path_frame *parent) {
    const char *path = ks_json_pointer(parent);
    char message[256];
    snprintf(message, sizeof message,
             "integer %lld at \"%s\" is outside the safe range for an R double "
             "(magnitude above 2^53)",
             static_cast<long long>(v), path);
    ks_stop_parse_error(message, -1, -1, -1, "integer_precision", path);
}

[[noreturn]] void stop_integer64_na(const path_frame *parent) {
    const char *path = ks_json_pointer(parent);
    char message[256];
    snprintf(message, sizeof message,
             "integer -9223372036854775808 at \"%s\" is the NA of integer64 and cannot be "
             "kept as one",
             path);
    ks_stop_parse_error(message, -1, -1, -1, "integer_precision", path);
}

void check_depth(int depth) {
    if (depth >= ks_max_depth) ks_stop_depth();
}

// Objects of one shape (the records of a stream, the elements of an array)
// have the same keys: comparing a key with the name made for its place in
// the last object of that shape costs less than making the name again, and
// the string itself (immutable in R) is then reused. Every object gets a
// names vector of its own, so that changing one object's names in place
// never renames another. A slot keeps the last names seen for a count of
// keys and a first key.
constexpr R_xlen_t shape_slots = 64;

R_xlen_t shape_slot(size_t n, const char *first_key, size_t first_length) {
    size_t h = n * 31 + first_length * 7 + static_cast<unsigned char>(first_key[0]);
    return static_cast<R_xlen_t>(h % shape_slots);
}

bool same_name(SEXP name, const char *key, size_t length) {
    return static_cast<size_t>(LENGTH(name)) == length && memcmp(R_CHAR(name), key, length) == 0;
}

// Strings a call has seen, for values that repeat (ks_kept_string): at
// most this many slots, and fewer for a short text, which holds few
// strings and should not pay for a table it cannot fill.
constexpr R_xlen_t strings_kept = 4096;
constexpr R_xlen_t strings_fewest = 16;

SEXP string_of(const ks_item *value, ks_decode_context *context) {
    if (value->count > INT_MAX) stop_unplaced("string longer than INT_MAX bytes", "string_length");
    if (context->strings == R_NilValue)
        context->strings = SET_VECTOR_ELT(context->parts, 3, Rf_allocVector(STRSXP, context->string_slots));
    return ks_kept_string(context->strings, 0, context->string_slots, value->text, value->count);
}

} // namespace

void ks_stop_depth(void) {
    stop_unplaced("nesting depth exceeds 1024", "depth_limit");
}

// An integer beyond 2^53: refused, or, when the caller asks, its exact
// digits or a bit64 integer64 (a double's bits holding the 64-bit integer).
SEXP ks_wide_integer(json_int_t v, const path_frame *at, ks_bigint bigint) {
    switch (bigint) {
    case ks_bigint::string: {
        char digits[24];
        snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
        return Rf_ScalarString(Rf_mkCharCE(digits, CE_UTF8));
    }
    case ks_bigint::integer64: {
        // bit64 reads this bit pattern as its NA: kept, it would be lost.
        if (v == LLONG_MIN) stop_integer64_na(at);
        SEXP out = Rf_protect(Rf_allocVector(REALSXP, 1));
        static_assert(sizeof(double) == sizeof(json_int_t));
        memcpy(REAL(out), &v, sizeof v);
        Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("integer64"));
        Rf_unprotect(1);
        return out;
    }
    case ks_bigint::refuse:
        break;
    }
    stop_integer_precision(v, at);
}

SEXP ks_new_decode_context(ks_decode_context *context) {
    SEXP parts = Rf_protect(Rf_allocVector(VECSXP, 4));
    context->holder = SET_VECTOR_ELT(parts, 0, ks_holder_create());
    context->shapes = SET_VECTOR_ELT(parts, 1, Rf_allocVector(VECSXP, shape_slots));
    SET_VECTOR_ELT(parts, 2, ks_tape_holder(&context->tape));
    // Made at the first string, as large as the input calls for.
    context->parts = parts;
    context->strings = R_NilValue;
    context->string_slots = strings_kept;
    context->countdown = ks_interrupt_interval;
    context->bigint = ks_bigint::refuse;
    context->at = nullptr;
    context->at_frames = nullptr;
    Rf_unprotect(1);
    return parts;
}

void ks_size_for_input(ks_decode_context *context, size_t length) {
    // A string takes at least three bytes of text with its separator.
    R_xlen_t slots = strings_fewest;
    while (slots < strings_kept && static_cast<size_t>(slots) * 8 < length)
        slots *= 2;
    if (context->strings == R_NilValue) context->string_slots = slots;
}

namespace {

// The converter reads one of two sources alike: a tape (what a worker
// hands R's thread, or a text whose part a pointer names) or the tree that
// R's thread loaded itself. The tree is released member by member as it is
// converted, so that the R value grows into the memory the tree gives back
// and a read holds no copy of the document beside its tree. Both sources
// are read by the one converter below, so that they give the same values
// and refusals.
ks_item item_of(const unsigned char *at) {
    return ks_read_item(at);
}

ks_item item_of(json_t *v) {
    ks_item item{ks_op_null, 0, nullptr, 0, 0, nullptr, nullptr};
    switch (json_typeof(v)) {
    case JSON_OBJECT:
        item.op = ks_op_object;
        item.count = json_object_size(v);
        break;
    case JSON_ARRAY:
        item.op = ks_op_array;
        item.count = json_array_size(v);
        break;
    case JSON_STRING:
        item.op = ks_op_string;
        item.count = json_string_length(v);
        item.text = json_string_value(v);
        break;
    case JSON_INTEGER:
        item.op = ks_op_integer;
        item.integer = json_integer_value(v);
        break;
    case JSON_REAL:
        item.op = ks_op_real;
        item.real = json_real_value(v);
        break;
    case JSON_TRUE:
        item.op = ks_op_true;
        break;
    case JSON_FALSE:
        item.op = ks_op_false;
        break;
    case JSON_NULL:
        break;
    }
    return item;
}

// A container's members in order: the next one's key and value, then,
// once its value is converted, a step past it.
struct tape_members {
    const unsigned char *next;
    const unsigned char *current;
};
static_assert(std::is_trivially_destructible_v<tape_members>);

tape_members members_of(const unsigned char *, const ks_item *item) {
    return {item->first, nullptr};
}

const unsigned char *next_member(tape_members *m, const char **key, size_t *length) {
    ks_member member = ks_read_member(m->next);
    *key = member.key;
    *length = member.length;
    return m->current = member.value;
}

const unsigned char *next_element(tape_members *m) {
    return m->current = m->next;
}

void past_member(tape_members *m) {
    m->next = ks_read_item(m->current).next;
}

void past_element(tape_members *m) {
    past_member(m);
}

// The tree's: a converted value is put back as null (which the library
// never frees), and so freed at once; keys stay with their object.
struct tree_members {
    json_t *container;
    void *iter;
    size_t index;
};
static_assert(std::is_trivially_destructible_v<tree_members>);

tree_members members_of(json_t *v, const ks_item *) {
    return {v, json_is_object(v) ? json_object_iter(v) : nullptr, 0};
}

json_t *next_member(tree_members *m, const char **key, size_t *length) {
    *key = json_object_iter_key(m->iter);
    *length = json_object_iter_key_len(m->iter);
    return json_object_iter_value(m->iter);
}

json_t *next_element(tree_members *m) {
    return json_array_get(m->container, m->index);
}

void past_member(tree_members *m) {
    json_object_iter_set_new(m->container, m->iter, json_null());
    m->iter = json_object_iter_next(m->container, m->iter);
}

void past_element(tree_members *m) {
    json_array_set_new(m->container, m->index++, json_null());
}

SEXP decode_scalar(const ks_item *value, const path_frame *parent, ks_decode_context *context) {
    switch (value->op) {
    case ks_op_string:
        return Rf_ScalarString(string_of(value, context));
    case ks_op_integer: {
        json_int_t v = value->integer;
        if (v >= -INT_MAX && v <= INT_MAX) return Rf_ScalarInteger(static_cast<int>(v));
        if (v >= -ks_exact_integer_max && v <= ks_exact_integer_max)
            return Rf_ScalarReal(static_cast<double>(v));
        return ks_wide_integer(v, parent, context->bigint);
    }
    case ks_op_real:
        return Rf_ScalarReal(value->real);
    case ks_op_true:
        return Rf_ScalarLogical(1);
    case ks_op_false:
        return Rf_ScalarLogical(0);
    case ks_op_null:
        return R_NilValue;
    default:
        break;
    }
    stop_unplaced("unknown JSON value type", "unknown");
}

// Every R value made is protected or attached, so an interrupt may leave
// from here; the tape belongs to the context (or to a worker pool that is
// stopped on the way out), the tree to the context's holder.
template <typename Node>
SEXP decode_node(Node at, int depth, const path_frame *parent, ks_decode_context *context) {
    path_frame frame{parent, nullptr, 0};
    ks_count_value(&context->countdown);
    ks_item value = item_of(at);
    switch (value.op) {
    case ks_op_object: {
        size_t n = value.count;
        check_depth(depth);
        SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
        auto members = members_of(at, &value);
        R_xlen_t slot = -1;
        SEXP seen = R_NilValue;
        if (n > 0) {
            const char *key;
            size_t length;
            auto peek = members;
            next_member(&peek, &key, &length);
            slot = shape_slot(n, key, length);
            seen = VECTOR_ELT(context->shapes, slot);
        }
        R_xlen_t n_seen = seen == R_NilValue ? 0 : XLENGTH(seen);
        for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(n); i++) {
            const char *key;
            size_t length;
            Node member = next_member(&members, &key, &length);
            frame.key = key;
            SEXP name = i < n_seen ? STRING_ELT(seen, i) : R_NilValue;
            if (name == R_NilValue || !same_name(name, key, length))
                name = Rf_mkCharLenCE(key, static_cast<int>(length), CE_UTF8);
            SET_STRING_ELT(names, i, name);
            SET_VECTOR_ELT(out, i, decode_node(member, depth + 1, &frame, context));
            past_member(&members);
        }
        // Only the strings of the slot's vector are ever reused, and the
        // vector lives no longer than this call.
        if (slot >= 0) SET_VECTOR_ELT(context->shapes, slot, names);
        Rf_setAttrib(out, R_NamesSymbol, names);
        Rf_unprotect(2);
        return out;
    }
    case ks_op_array: {
        size_t n = value.count;
        check_depth(depth);
        SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
        auto members = members_of(at, &value);
        for (size_t i = 0; i < n; i++) {
            frame.index = i;
            SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i),
                           decode_node(next_element(&members), depth + 1, &frame, context));
            past_element(&members);
        }
        Rf_unprotect(1);
        return out;
    }
    default:
        return decode_scalar(&value, parent, context);
    }
}

} // namespace

SEXP ks_decode_value(const unsigned char *at, int depth, const path_frame *parent,
                     ks_decode_context *context) {
    return decode_node(at, depth, parent, context);
}

namespace {

constexpr bool is_number_char(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

constexpr bool is_real_marker(unsigned char c) {
    return c == '.' || c == 'E' || c == 'e';
}

// The library reports numeric overflow both for an integer literal beyond 64
// bits and for a real beyond a double. The literal around the failure tells
// which: an integer is refused for precision, like one beyond 2^53.
const char *classify_overflow(const unsigned char *text, size_t length, int position) {
    if (position < 0) return "numeric_overflow";
    size_t end = static_cast<size_t>(position) < length ? static_cast<size_t>(position) : length;
    while (end < length && is_number_char(text[end]))
        end++;
    size_t start = end;
    while (start > 0 && is_number_char(text[start - 1]))
        start--;
    for (size_t i = start; i < end; i++)
        if (is_real_marker(text[i])) return "numeric_overflow";
    return "integer_precision";
}

} // namespace

// The code of a load failure. Nesting too deep for the library's own limit
// is the same fault as nesting beyond kestle's, met earlier: one code.
const char *ks_load_error_code(const json_error_t *error, const unsigned char *text, size_t length) {
    switch (json_error_code(error)) {
    case json_error_numeric_overflow:
        return classify_overflow(text, length, error->position);
    case json_error_stack_overflow:
        return "depth_limit";
    default:
        return ks_error_code_name(error);
    }
}

namespace {

// Large texts are fed to the library in pieces, so that a pending interrupt
// can stop the load between two of them (the library then sees the end of
// its input); small ones load at once.
constexpr size_t piece_size = 1 << 20;

struct load_feed {
    const char *text;
    size_t length;
    size_t offset;
    size_t next_check;
    bool interrupted;
};
static_assert(std::is_trivially_destructible_v<load_feed>);

// Called by the library for more input: never leaves by a jump.
size_t feed_piece(void *buffer, size_t size, void *data) {
    auto *feed = static_cast<load_feed *>(data);
    if (feed->offset >= feed->next_check) {
        feed->next_check = feed->offset + piece_size;
        if (ks_interrupt_pending()) {
            feed->interrupted = true;
            return static_cast<size_t>(-1);
        }
    }
    size_t n = feed->length - feed->offset < size ? feed->length - feed->offset : size;
    memcpy(buffer, feed->text + feed->offset, n);
    feed->offset += n;
    return n;
}

json_t *load_text(const unsigned char *text, size_t length, json_error_t *error) {
    const auto *chars = reinterpret_cast<const char *>(text);
    if (length <= piece_size) return json_loadb(chars, length, load_flags, error);
    load_feed feed{chars, length, 0, piece_size, false};
    json_t *root = json_load_callback(feed_piece, &feed, load_flags, error);
    if (feed.interrupted) {
        json_decref(root);
        ks_leave_interrupted();
    }
    return root;
}

} // namespace

void ks_stop_load(const json_error_t *error, const unsigned char *text, size_t length) {
    const char *code = ks_load_error_code(error, text, length);
    ks_stop_parse_error(error->text, error->line, error->column, error->position, code, nullptr);
}

void ks_stop_nul(size_t offset) {
    ks_stop_parse_error("input contains a NUL byte", -1, -1,
                        offset <= INT_MAX ? static_cast<int>(offset) : -1, "null_character", nullptr);
}

// Loads text with the library into the holder, which owns the tree from the
// load until the caller takes it back, so that a refusal midway leaks
// nothing.
json_t *ks_load(const unsigned char *text, size_t length, bool may_hold_nul, SEXP holder) {
    // Cleared, so that a load failure that leaves the record unfilled (the
    // library running out of memory) reads as code "unknown".
    json_error_t error;
    memset(&error, 0, sizeof error);
    json_t *root = load_text(text, length, &error);
    if (root == nullptr) ks_stop_load(&error, text, length);
    ks_holder_set(holder, root);

    // The library treats a NUL byte as the end of its buffer and drops one that
    // directly follows a number or a literal, so "1<NUL>" would load as 1. No
    // JSON text holds a raw NUL byte: refuse what the library let through.
    // (An R string cannot hold one, nor can a block already searched.)
    if (may_hold_nul) {
        if (const void *nul = memchr(text, 0, length))
            ks_stop_nul(static_cast<size_t>(static_cast<const unsigned char *>(nul) - text));
    }
    return root;
}

void ks_reader_options(ks_decode_context *context, SEXP bigint, SEXP at) {
    context->bigint = static_cast<ks_bigint>(Rf_asInteger(bigint));
    if (at == R_NilValue) return;
    auto *pointer = reinterpret_cast<ks_pointer *>(R_alloc(1, sizeof(ks_pointer)));
    if (!ks_pointer_parse(at, pointer)) Rf_error("internal: `at` is not a JSON Pointer");
    context->at = pointer;
    context->at_frames = reinterpret_cast<path_frame *>(R_alloc(pointer->count ? pointer->count : 1, sizeof(path_frame)));
}

const unsigned char *ks_reader_root(const unsigned char *root, ks_decode_context *context,
                                   const path_frame **place, int *depth) {
    *place = nullptr;
    *depth = 0;
    if (context->at == nullptr || context->at->count == 0) return root;
    const unsigned char *value = ks_pointer_resolve(root, context->at, context->at_frames);
    *place = context->at_frames + context->at->count - 1;
    *depth = static_cast<int>(context->at->count);
    return value;
}

SEXP ks_decode_root(const unsigned char *root, ks_decode_context *context) {
    const path_frame *place;
    int depth;
    const unsigned char *value = ks_reader_root(root, context, &place, &depth);
    return ks_decode_value(value, depth, place, context);
}

namespace {

// Loads text and converts it, from its tree where the whole text is
// converted, and otherwise from its tape, where the pointer is resolved;
// the holder is empty again on return.
SEXP parse_text(const unsigned char *text, size_t length, bool may_hold_nul,
                ks_decode_context *context) {
    json_t *root = ks_load(text, length, may_hold_nul, context->holder);
    if (context->at == nullptr || context->at->count == 0) {
        SEXP value = decode_node(root, 0, nullptr, context);
        json_decref(ks_holder_release(context->holder));
        return value;
    }
    SEXP value = ks_decode_root(ks_tape_of_held(root, context->holder, context->tape), context);
    ks_tape_let_go(context->tape);
    return value;
}

} // namespace

namespace {

// Why an input cannot be read (a refusal's message and code); no message
// when it can.
struct input_refusal {
    const char *message;
    const char *code;
};
static_assert(std::is_trivially_destructible_v<input_refusal>);

input_refusal string_bytes(SEXP s, const unsigned char **text, size_t *length) {
    if (s == R_NaString) return {"input is NA", "invalid_input"};
    if (Rf_getCharCE(s) == CE_BYTES)
        return {"input has \"bytes\" encoding and cannot be translated to UTF-8", "invalid_input"};
    ks_text utf8;
    if (!ks_utf8_text(s, &utf8))
        return {"input is not valid text in the session's encoding and cannot be converted to UTF-8",
                "invalid_utf8"};
    *text = reinterpret_cast<const unsigned char *>(utf8.bytes);
    *length = utf8.length;
    return {nullptr, nullptr};
}

input_refusal input_bytes(SEXP x, const unsigned char **text, size_t *length, bool *raw) {
    *raw = TYPEOF(x) == RAWSXP;
    if (*raw) {
        *text = RAW(x);
        *length = static_cast<size_t>(XLENGTH(x));
        return {nullptr, nullptr};
    }
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)
        return {"input must be a length-1 character vector or a raw vector", "invalid_input"};
    return string_bytes(STRING_ELT(x, 0), text, length);
}

input_refusal element_bytes(SEXP x, R_xlen_t i, ks_span *span) {
    *span = {nullptr, 0, false};
    if (TYPEOF(x) == STRSXP) return string_bytes(STRING_ELT(x, i), &span->text, &span->length);
    return input_bytes(VECTOR_ELT(x, i), &span->text, &span->length, &span->may_hold_nul);
}

void refuse_input(input_refusal refusal) {
    if (refusal.message != nullptr) stop_unplaced(refusal.message, refusal.code);
}

} // namespace

// The bytes of one R string as parse input. NA and bytes-marked text are
// refused for what they are; text that is not valid in its encoding never
// reaches the library rewritten.
void ks_string_input(SEXP s, const unsigned char **text, size_t *length) {
    refuse_input(string_bytes(s, text, length));
}

// One text, a length-1 character vector or a raw vector, to its value. The
// context's holder, protected by the caller, owns the tree while it is
// converted and is empty again on return.
bool ks_input_bytes(SEXP x, const unsigned char **text, size_t *length) {
    bool raw;
    refuse_input(input_bytes(x, text, length, &raw));
    return raw;
}

namespace {

SEXP parse_input(SEXP x, ks_decode_context *context) {
    const unsigned char *text;
    size_t length;
    bool raw_input = ks_input_bytes(x, &text, &length);
    return parse_text(text, length, raw_input, context);
}

SEXP parse_one(SEXP x, ks_decode_context *context) {
    const unsigned char *text;
    size_t length;
    bool raw_input = ks_input_bytes(x, &text, &length);
    ks_size_for_input(context, length);
    return parse_text(text, length, raw_input, context);
}

} // namespace

SEXP ks_parse(SEXP x) {
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    SEXP value = parse_one(x, &context);
    Rf_unprotect(1);
    return value;
}

// Many texts in one call: the elements of a character vector or of a list of
// strings and raw vectors, each converted as ks_parse converts one. A
// failure is the failing element's own condition; the caller finds which.
namespace {

// Converts loaded trees into the elements of a list.
struct list_job {
    SEXP out;
    ks_decode_context *context;
    R_xlen_t first; // the element of the first text loaded
};
static_assert(std::is_trivially_destructible_v<list_job>);

void decode_into_list(void *data, size_t i, const unsigned char *root) {
    auto *job = static_cast<list_job *>(data);
    SET_VECTOR_ELT(job->out, job->first + static_cast<R_xlen_t>(i), ks_decode_root(root, job->context));
}

void no_place(void *, size_t) {}

// An element of a root array split into its elements, as the whole document's
// conversion names it.
void decode_element(void *data, size_t i, const unsigned char *root) {
    auto *job = static_cast<list_job *>(data);
    path_frame element{nullptr, nullptr, i};
    SET_VECTOR_ELT(job->out, static_cast<R_xlen_t>(i), ks_decode_value(root, 1, &element, job->context));
}

} // namespace

// One document, a length-1 character vector or a raw vector, as
// ks_parse converts it, with the options of every reader; a root array of
// some size is split into its elements, read by `threads` workers.
SEXP ks_open_document(SEXP x, SEXP bigint, SEXP threads, SEXP at, ks_decode_context *context,
                      ks_document *doc) {
    doc->raw_input = ks_input_bytes(x, &doc->text, &doc->length);
    SEXP parts = Rf_protect(ks_new_decode_context(context));
    ks_size_for_input(context, doc->length);
    ks_reader_options(context, bigint, at);
    doc->split = doc->length >= ks_split_least && (context->at == nullptr || context->at->count == 0);
    // threads may be the function that counts the machine's cores, asked
    // only where workers may start: a small text does not pay for the count.
    if (Rf_isFunction(threads)) {
        doc->workers = 1;
        if (doc->split) {
            SEXP count = Rf_protect(Rf_eval(Rf_protect(Rf_lang1(threads)), R_BaseEnv));
            doc->workers = ks_threads_arg(count);
            Rf_unprotect(2);
        }
    } else {
        doc->workers = ks_threads_arg(threads);
    }
    Rf_unprotect(1);
    return parts;
}

SEXP ks_parse_document(SEXP x, SEXP bigint, SEXP threads, SEXP at) {
    ks_decode_context context;
    ks_document doc;
    Rf_protect(ks_open_document(x, bigint, threads, at, &context, &doc));
    if (doc.split) {
        ks_tape *spans;
        Rf_protect(ks_tape_holder(&spans));
        if (ks_split_array(doc.text, doc.length, doc.raw_input, spans)) {
            size_t n = spans->used / sizeof(ks_span);
            SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
            list_job job{out, &context, 0};
            if (ks_convert_split(reinterpret_cast<const ks_span *>(spans->bytes), n, doc.workers,
                                 decode_element, &job)) {
                Rf_unprotect(3);
                return out;
            }
            Rf_unprotect(1);
        }
        Rf_unprotect(1);
    }
    SEXP value = parse_text(doc.text, doc.length, doc.raw_input, &context);
    Rf_unprotect(1);
    return value;
}

// The text of element i of a character vector, or of a list of strings and
// raw vectors, as bytes that stay in place for the call (text not in UTF-8
// is converted first, into scratch memory); may_hold_nul for raw bytes.
// False, with nothing refused, for an element that cannot be read, which
// ks_stop_element then refuses.
bool ks_element_span(SEXP x, R_xlen_t i, ks_span *span) {
    return element_bytes(x, i, span).message == nullptr;
}

void ks_stop_element(SEXP x, R_xlen_t i) {
    ks_span span;
    refuse_input(element_bytes(x, i, &span));
    Rf_error("internal: element %ld is readable", static_cast<long>(i));
}

SEXP ks_parse_each(SEXP x, SEXP bigint, SEXP threads, SEXP at) {
    if (TYPEOF(x) != STRSXP && TYPEOF(x) != VECSXP)
        stop_unplaced("input must be a character vector or a list", "invalid_input");
    R_xlen_t n = XLENGTH(x);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, bigint, at);
    int workers = ks_threads_arg(threads);
    if (workers > 1) {
        list_job job{out, &context, 0};
        for (R_xlen_t from = 0; from < n; from += ks_texts_at_once) {
            job.first = from;
            ks_load_elements_on_threads(x, from, n, workers, decode_into_list, no_place, &job);
        }
        Rf_unprotect(2);
        return out;
    }
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP value;
        if (TYPEOF(x) == STRSXP) {
            const unsigned char *text;
            size_t length;
            ks_string_input(STRING_ELT(x, i), &text, &length);
            value = parse_text(text, length, false, &context);
        } else {
            value = parse_input(VECTOR_ELT(x, i), &context);
        }
        SET_VECTOR_ELT(out, i, value);
    }
    Rf_unprotect(2);
    return out;
}

size_t ks_count_newlines(const unsigned char *bytes, size_t n) {
    size_t lines = 0;
    for (const unsigned char *at = bytes, *end = bytes + n;
         (at = static_cast<const unsigned char *>(memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr;
         at++)
        lines++;
    return lines;
}

namespace {

// A search of a block's lines for a NUL byte (which the library would take
// for the end of its text), made ahead of the lines a stretch at a time: no
// call per line, and a reader that takes a few lines per call does not
// search the whole block each time.
struct ks_nul_search {
    const unsigned char *text;
    size_t size;
    size_t searched; // text[.., searched) is searched
    bool found;
};
static_assert(std::is_trivially_destructible_v<ks_nul_search>);

// From text[from]; head, the start of the first line, is searched at once.
ks_nul_search ks_nul_search_start(SEXP head, const unsigned char *text, size_t from, size_t size) {
    auto n = static_cast<size_t>(XLENGTH(head));
    return {text, size, from, n > 0 && memchr(RAW(head), 0, n) != nullptr};
}

// Whether the line that ends at text[end] may hold a NUL byte: once one is
// seen, every line may, and is searched again by ks_load to name its place.
bool ks_nul_ahead(ks_nul_search *search, size_t end) {
    constexpr size_t stretch = 65536;
    if (!search->found && end >= search->searched) {
        size_t to = search->size - end > stretch ? end + stretch : search->size;
        search->found = memchr(search->text + search->searched, 0, to - search->searched) != nullptr;
        search->searched = to;
    }
    return search->found;
}

} // namespace

size_t ks_line_spans(SEXP head, const unsigned char *text, size_t from, size_t size, size_t most,
                     ks_span *spans, long *starts) {
    size_t head_length = static_cast<size_t>(XLENGTH(head));
    ks_nul_search nul = ks_nul_search_start(head, text, from, size);
    size_t count = 0;
    while (count < most && (from < size || (from == size && head_length > 0))) {
        const void *newline = memchr(text + from, '\n', size - from);
        size_t end = newline ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - text)
                             : size;
        const unsigned char *line = text + from;
        size_t length = end - from;
        if (starts != nullptr) starts[count] = static_cast<long>(from) - static_cast<long>(head_length);
        if (head_length > 0) {
            auto *joined = reinterpret_cast<unsigned char *>(R_alloc(head_length + length, 1));
            memcpy(joined, RAW(head), head_length);
            memcpy(joined + head_length, line, length);
            line = joined;
            length += head_length;
            head_length = 0;
        }
        if (newline && length > 0 && line[length - 1] == '\r') length--;
        spans[count++] = {line, length, ks_nul_ahead(&nul, end)};
        from = end + 1;
    }
    return count;
}


// JSON Lines: the lines of head followed by the first size bytes of block,
// which end at a newline or at the end of the stream, each converted as
// ks_parse converts a raw vector. head is the start of a line begun in an
// earlier block: only that line is put together, and the block is read where
// it lies (a copy of each block would cost R's collector a pass over every
// record read so far). A "\r" before a newline is part of the line ending; a
// final newline adds no line. A failure is the failing line's own condition;
// the caller finds which.
SEXP ks_parse_lines(SEXP head, SEXP block, SEXP size, SEXP bigint, SEXP threads, SEXP at) {
    if (TYPEOF(head) != RAWSXP || TYPEOF(block) != RAWSXP)
        stop_unplaced("input must be raw vectors", "invalid_input");
    double limit = Rf_asReal(size);
    if (!(limit >= 0 && limit <= static_cast<double>(XLENGTH(block))))
        stop_unplaced("size must be a number of bytes within the block", "invalid_input");
    const unsigned char *text = RAW(block);
    size_t n = static_cast<size_t>(limit);
    size_t head_length = static_cast<size_t>(XLENGTH(head));
    auto lines = static_cast<R_xlen_t>(ks_count_newlines(text, n));
    if (n > 0 ? text[n - 1] != '\n' : head_length > 0) lines++;
    auto *spans = reinterpret_cast<ks_span *>(R_alloc(lines ? static_cast<size_t>(lines) : 1, sizeof(ks_span)));
    ks_line_spans(head, text, 0, n, static_cast<size_t>(lines), spans, nullptr);

    SEXP out = Rf_protect(Rf_allocVector(VECSXP, lines));
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, bigint, at);
    int workers = ks_threads_arg(threads);
    if (workers > 1) {
        list_job job{out, &context, 0};
        ks_load_on_threads(spans, static_cast<size_t>(lines), workers, decode_into_list, no_place, &job);
    } else {
        for (R_xlen_t i = 0; i < lines; i++)
            SET_VECTOR_ELT(out, i, parse_text(spans[i].text, spans[i].length, spans[i].may_hold_nul, &context));
    }
    Rf_unprotect(2);
    return out;
}
