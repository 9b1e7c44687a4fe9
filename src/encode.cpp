// Encoding: R values to JSON text. The walk builds the tree top-down, each
// value attached to its parent (the root to the value holder) the moment it
// exists, so that a refusal anywhere leaves the partial tree with the holder.
#include "kestle.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <Rversion.h>

#if defined(__SANITIZE_ADDRESS__)
#define KS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_ASAN 1
#endif
#endif
#ifdef KS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

#if R_VERSION < R_Version(4, 5, 0)
// R 4.5 made ANY_ATTRIB part of the API; older R answers the same through ATTRIB.
bool ANY_ATTRIB(SEXP x) {
    return ATTRIB(x) != R_NilValue;
}
#endif

constexpr size_t dump_flags = ks_compact_flags;
// For people: two spaces a level, one member or element a line; the values
// and their text are the same.
constexpr size_t indented_flags = JSON_INDENT(2) | JSON_ENCODE_ANY | JSON_REAL_PRECISION(17);

// Every refusal of the walk names the refused value's place.
[[noreturn]] void refuse(const char *message, const path_frame *at) {
    ks_stop_encode_error(message, ks_json_pointer(at), R_NilValue);
}

// at names element i (or x itself when it is a scalar); *precisions is
// narrowed to what a real allows.
json_t *ks_scalar(SEXP x, R_xlen_t i, const path_frame *at, unsigned *precisions) {
    switch (TYPEOF(x)) {
    case LGLSXP: {
        int v = LOGICAL(x)[i];
        if (v == R_NaInt) refuse("cannot encode NA in JSON", at);
        return v ? json_true() : json_false();
    }
    case INTSXP: {
        int v = INTEGER(x)[i];
        if (v == R_NaInt) refuse("cannot encode NA in JSON", at);
        return json_integer(v);
    }
    case REALSXP: {
        double v = REAL(x)[i];
        if (R_IsNA(v)) refuse("cannot encode NA in JSON", at);
        if (R_IsNaN(v)) refuse("cannot encode NaN in JSON", at);
        if (!R_finite(v)) refuse("cannot encode a non-finite number in JSON", at);
        return ks_finite_number(v, precisions);
    }
    case STRSXP: {
        SEXP s = STRING_ELT(x, i);
        if (s == R_NaString) refuse("cannot encode NA in JSON", at);
        if (Rf_getCharCE(s) == CE_BYTES)
            refuse("cannot encode a \"bytes\"-encoded string in JSON", at);
        ks_text utf8;
        json_t *out = nullptr;
        if (ks_utf8_text(s, &utf8)) {
            // ASCII is valid UTF-8: only other text needs the library's check.
            out = ks_is_ascii(utf8.bytes, utf8.length)
                      ? json_stringn_nocheck(utf8.bytes, utf8.length)
                      : json_stringn(utf8.bytes, utf8.length);
        }
        if (out == nullptr) refuse("cannot encode invalid UTF-8 in a JSON string", at);
        return out;
    }
    default:
        refuse("internal: ks_scalar on a non-atomic type", at);
    }
}

size_t decimal_digits(json_int_t v) {
    size_t n = v < 0 ? 2 : 1;
    while (v <= -10 || v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// The room a value takes in compact text with its separator, escapes aside.
size_t text_room(const json_t *value) {
    switch (json_typeof(value)) {
    case JSON_STRING:
        return json_string_length(value) + 3;
    case JSON_INTEGER:
        return decimal_digits(json_integer_value(value)) + 1;
    case JSON_REAL:
        return 25; // 17 significant digits, sign, point and exponent
    default:
        return 6; // a literal, or the brackets of a container
    }
}

// Hands value to its parent, or to the holder when it is the root. The
// library's set and append take the reference even when they fail.
void ks_attach(json_t *value, json_t *parent, const char *key, ks_encode_walk *walk,
               const path_frame *at) {
    if (value == nullptr) refuse("jansson allocation failed", at);
    walk->text_bound += text_room(value);
    if (parent == nullptr) {
        ks_holder_set(walk->holder, value);
        return;
    }
    if (json_is_object(parent)) {
        // A key without UTF-8 text (nullptr) is refused here like one that
        // the library refuses, after the value's own checks.
        if (key == nullptr) {
            json_decref(value);
            refuse("cannot add object member (object key is not valid UTF-8?)", at);
        }
        size_t key_length = strlen(key);
        walk->text_bound += key_length + 3;
        int status = ks_is_ascii(key, key_length) ? json_object_set_new_nocheck(parent, key, value)
                                                  : json_object_set_new(parent, key, value);
        if (status != 0)
            refuse("cannot add object member (object key is not valid UTF-8?)", at);
    } else if (json_array_append_new(parent, value) != 0) {
        refuse("cannot append array element", at);
    }
    // The value belongs to the tree now, and the tree to the holder: an
    // interrupt may leave from here.
    ks_count_value(&walk->countdown);
}

void check_depth(int depth, const path_frame *at) {
    if (depth >= ks_max_depth) refuse("nesting depth exceeds 1024", at);
}

// A named list may carry only its names.
void check_list_attributes(SEXP x, SEXP names, const path_frame *at) {
    constexpr const char *message = "cannot encode a list with attributes other than names";
    if (names == R_NilValue) refuse(message, at);
#if R_VERSION < R_Version(4, 5, 0)
    // Up to R 4.4 the attribute list itself is part of the API: one look at
    // it answers, where evaluating attributes() cost a call into R for every
    // object of a document (a tenth of encoding one made of small objects).
    SEXP attributes = ATTRIB(x);
    if (TAG(attributes) != R_NamesSymbol || CDR(attributes) != R_NilValue) refuse(message, at);
#else
    // attributes() is R's own view of them, evaluated in base so that no
    // user definition stands in.
    SEXP call = Rf_protect(Rf_lang2(Rf_install("attributes"), x));
    SEXP attrs = Rf_protect(Rf_eval(call, R_BaseEnv));
    SEXP attr_names = Rf_getAttrib(attrs, R_NamesSymbol);
    R_xlen_t n = XLENGTH(attr_names);
    for (R_xlen_t i = 0; i < n; i++) {
        if (strcmp(R_CHAR(STRING_ELT(attr_names, i)), "names") != 0) {
            Rf_unprotect(2);
            refuse(message, at);
        }
    }
    Rf_unprotect(2);
#endif
}

// bit64's integer64 keeps 64-bit integers in a double vector's bits.
json_t *integer64_value(SEXP x, R_xlen_t i, const path_frame *at, unsigned *) {
    long long v;
    memcpy(&v, REAL(x) + i, sizeof v);
    // bit64 keeps NA as the smallest 64-bit integer.
    if (v == LLONG_MIN) refuse("cannot encode NA in JSON", at);
    return json_integer(static_cast<json_int_t>(v));
}

// An atomic vector: length 1 as a scalar (unless always_array), any other
// length as an array, each element made by scalar(x, i, at, precisions).
template <typename Scalar>
void encode_atomic(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                   const path_frame *at, Scalar scalar, bool always_array = false) {
    R_xlen_t n = XLENGTH(x);
    if (n == 1 && !always_array) {
        ks_attach(scalar(x, 0, at, &walk->precisions), parent, key, walk, at);
        return;
    }
    check_depth(depth, at);
    json_t *array = json_array();
    ks_attach(array, parent, key, walk, at);
    path_frame element{at, nullptr, 0};
    for (R_xlen_t i = 0; i < n; i++) {
        element.index = static_cast<size_t>(i);
        ks_attach(scalar(x, i, &element, &walk->precisions), array, nullptr, walk, &element);
    }
}

void ks_encode_value(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                     const path_frame *at);

bool is_atomic_type(SEXP x) {
    return TYPEOF(x) == LGLSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP || TYPEOF(x) == STRSXP;
}

// I(x): an atomic vector (integer64 too) is an array whatever its length,
// as a caller who knows the field is an array asks; anything else is
// judged as x without the class.
void encode_as_is(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                  const path_frame *at) {
    SEXP rest = Rf_protect(ks_class_without_as_is(x));
    R_xlen_t classes = Rf_xlength(rest);
    if (is_atomic_type(x) && classes == 0 && ks_only_class_attribute(x)) {
        encode_atomic(x, parent, key, walk, depth, at, ks_scalar, true);
    } else if (TYPEOF(x) == REALSXP && classes == 1 &&
               strcmp(R_CHAR(STRING_ELT(rest, 0)), "integer64") == 0 &&
               Rf_getAttrib(x, R_NamesSymbol) == R_NilValue && Rf_getAttrib(x, R_DimSymbol) == R_NilValue) {
        encode_atomic(x, parent, key, walk, depth, at, integer64_value, true);
    } else {
        SEXP plain = Rf_protect(Rf_shallow_duplicate(x));
        Rf_setAttrib(plain, R_ClassSymbol, classes ? rest : R_NilValue);
        ks_encode_value(plain, parent, key, walk, depth, at);
        Rf_unprotect(1);
    }
    Rf_unprotect(1);
}

// at names x's own place: nullptr for the root, else the step from its
// container. Each element's step lives on this frame while it is encoded.
void ks_encode_value(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                     const path_frame *at) {
    if (walk->extended && Rf_isObject(x) && Rf_inherits(x, "AsIs")) {
        encode_as_is(x, parent, key, walk, depth, at);
        return;
    }
    if (walk->extended && Rf_isObject(x) && ks_is_integer64(x)) {
        encode_atomic(x, parent, key, walk, depth, at, integer64_value);
        return;
    }
    if (walk->extended && Rf_isObject(x) && TYPEOF(x) == VECSXP && Rf_inherits(x, "data.frame")) {
        ks_encode_table(x, parent, key, walk, depth, at);
        return;
    }
    if (Rf_isObject(x)) {
        ks_stop_encode_error("cannot encode a classed object in JSON", ks_json_pointer(at),
                             Rf_getAttrib(x, R_ClassSymbol));
    }
    switch (TYPEOF(x)) {
    case NILSXP:
        ks_attach(json_null(), parent, key, walk, at);
        return;
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case STRSXP: {
        if (ANY_ATTRIB(x)) {
            if (Rf_getAttrib(x, R_NamesSymbol) != R_NilValue)
                refuse("cannot encode a named atomic vector (use a named list for an object)", at);
            refuse("cannot encode an atomic vector with attributes", at);
        }
        encode_atomic(x, parent, key, walk, depth, at, ks_scalar);
        return;
    }
    case VECSXP: {
        R_xlen_t n = XLENGTH(x);
        check_depth(depth, at);
        SEXP names = Rf_getAttrib(x, R_NamesSymbol);
        if (ANY_ATTRIB(x)) check_list_attributes(x, names, at);
        path_frame element{at, nullptr, 0};
        if (names == R_NilValue) {
            json_t *array = json_array();
            ks_attach(array, parent, key, walk, at);
            for (R_xlen_t i = 0; i < n; i++) {
                element.index = static_cast<size_t>(i);
                ks_encode_value(VECTOR_ELT(x, i), array, nullptr, walk, depth + 1, &element);
            }
            return;
        }
        if (XLENGTH(names) != n) refuse("names attribute length does not match the list length", at);
        json_t *object = json_object();
        ks_attach(object, parent, key, walk, at);
        for (R_xlen_t i = 0; i < n; i++) {
            // Refusals of a key name the object: the key has no text to name.
            SEXP name = STRING_ELT(names, i);
            if (name == R_NaString) refuse("cannot encode an object key that is NA", at);
            if (Rf_getCharCE(name) == CE_BYTES)
                refuse("cannot encode a \"bytes\"-encoded object key", at);
            ks_text utf8;
            const char *member_key = ks_utf8_text(name, &utf8) ? utf8.bytes : nullptr;
            if (member_key != nullptr && json_object_get(object, member_key) != nullptr) {
                // A key cut inside a character loses that character's bytes
                // when the condition is made.
                char message[256];
                snprintf(message, sizeof message, "duplicate object key: \"%.200s\"", member_key);
                refuse(message, at);
            }
            // A key without text is named by its index.
            element.key = member_key;
            element.index = static_cast<size_t>(i);
            ks_encode_value(VECTOR_ELT(x, i), object, member_key, walk, depth + 1, &element);
        }
        return;
    }
    default: {
        char message[128];
        snprintf(message, sizeof message, "cannot encode value of type %s in JSON",
                 Rf_type2char(TYPEOF(x)));
        refuse(message, at);
    }
    }
}

// Builds x's tree under the walk's holder and returns its root.
json_t *build_tree(SEXP x, ks_encode_walk *walk) {
    walk->text_bound = 0;
    walk->precisions = ks_any_precision;
    ks_encode_value(x, nullptr, nullptr, walk, 0, nullptr);
    auto *root = static_cast<json_t *>(R_ExternalPtrAddr(walk->holder));
    if (root == nullptr) ks_stop_encode_error("internal: no root after encoding", nullptr, R_NilValue);
    return root;
}

void check_text_size(size_t n) {
    if (n == 0) ks_stop_encode_error("jansson failed to serialize the value", nullptr, R_NilValue);
    if (n > static_cast<size_t>(INT_MAX))
        ks_stop_encode_error("encoded JSON exceeds INT_MAX bytes", nullptr, R_NilValue);
}

// The text as a CHARSXP marked UTF-8. The tree is freed before the R string
// exists: at the peak the text is held twice, never the tree as well.
SEXP text_from(const char *buffer, size_t n, SEXP holder) {
    json_decref(ks_holder_release(holder));
    return Rf_mkCharLenCE(buffer, static_cast<int>(n), CE_UTF8);
}

// Records are small: most fit in the first buffer.
constexpr size_t record_buffer_size = 65536;

void check_record_list(SEXP x) {
    if (TYPEOF(x) != VECSXP || Rf_isObject(x))
        ks_stop_encode_error("input must be a list without a class", nullptr, R_NilValue);
}

// R_alloc rounds a size up to whole doubles, so a write one byte past the
// end of a text buffer would land in memory that is there. Under the address
// sanitizer, eight bytes past the end are marked unusable, so that such a
// write is reported. Only in buffers that R takes from malloc, whose memory
// the sanitizer makes usable again when it is reused; small vectors share
// R's own pages.
char *buffer_bytes(size_t capacity) {
#ifdef KS_ASAN
    if (capacity < 4096) return R_alloc(capacity, 1);
    char *bytes = R_alloc(capacity + 8, 1);
    ASAN_POISON_MEMORY_REGION(bytes + capacity, 8);
    return bytes;
#else
    return R_alloc(capacity, 1);
#endif
}

ks_text_buffer new_text_buffer(size_t capacity, bool indent = false) {
    return ks_text_buffer{buffer_bytes(capacity), 0, capacity, indent ? indented_flags : dump_flags};
}

// Writes root's text after the kept bytes, with room for one byte more, and
// returns its size.
// Room for needed bytes in all: the kept bytes move to a buffer twice as
// large, or as large as needed.
void make_room(ks_text_buffer *buffer, size_t needed) {
    if (needed <= buffer->capacity) return;
    size_t capacity = needed > 2 * buffer->capacity ? needed : 2 * buffer->capacity;
    char *bytes = buffer_bytes(capacity);
    memcpy(bytes, buffer->bytes, buffer->used);
    buffer->bytes = bytes;
    buffer->capacity = capacity;
}

// Where the library's text goes: what fits is copied, and all is counted
// (as json_dumpb does), with a look for an interrupt every so many bytes,
// since a large text takes long to write. The library's callback must not
// jump: an interrupt is taken here, and the call leaves after the dump.
struct dump_sink {
    char *bytes;
    size_t capacity;
    size_t used;
    size_t next_look;
    bool interrupted;
};
static_assert(std::is_trivially_destructible_v<dump_sink>);

constexpr size_t dump_look_bytes = 16 << 20;

int to_sink(const char *text, size_t size, void *data) {
    auto *sink = static_cast<dump_sink *>(data);
    if (sink->used + size <= sink->capacity) memcpy(sink->bytes + sink->used, text, size);
    sink->used += size;
    if (sink->used >= sink->next_look) {
        sink->next_look = sink->used + dump_look_bytes;
        if (ks_interrupt_pending()) {
            sink->interrupted = true;
            return -1;
        }
    }
    return 0;
}

// The size of root's text, written into bytes where it fits in capacity;
// 0 when the library fails.
size_t dump_into(json_t *root, char *bytes, size_t capacity, size_t flags) {
    dump_sink sink{bytes, capacity, 0, dump_look_bytes, false};
    int status = json_dump_callback(root, to_sink, &sink, flags);
    if (sink.interrupted) ks_leave_interrupted();
    return status == 0 ? sink.used : 0;
}

size_t dump_after(json_t *root, ks_text_buffer *buffer) {
    size_t room = buffer->capacity - buffer->used;
    size_t size = dump_into(root, buffer->bytes + buffer->used, room, buffer->flags);
    check_text_size(size);
    if (size >= room) {
        make_room(buffer, buffer->used + size + 1);
        if (dump_into(root, buffer->bytes + buffer->used, buffer->capacity - buffer->used,
                      buffer->flags) != size)
            ks_stop_encode_error("internal: inconsistent serialization size", nullptr, R_NilValue);
    }
    return size;
}

// A text written after the buffer's kept bytes, with room for one byte more.
void copy_after(ks_text_buffer *buffer, const char *text, size_t size) {
    make_room(buffer, buffer->used + size + 1);
    memcpy(buffer->bytes + buffer->used, text, size);
}

template <typename Take> struct records_job {
    SEXP x;
    ks_encode_walk walk;
    ks_text_buffer *buffer;
    Take *take;
};

// Record i built and written here after the buffer's kept bytes, then
// handed over once its tree is gone.
template <typename Take> void write_alone(void *data, size_t i) {
    auto *job = static_cast<records_job<Take> *>(data);
    // Scratch memory of the walk is given back once the tree is built.
    const void *scratch = vmaxget();
    json_t *root = build_tree(VECTOR_ELT(job->x, static_cast<R_xlen_t>(i)), &job->walk);
    vmaxset(scratch);
    // Each record's reals as short as they themselves allow.
    job->buffer->flags = ks_with_precision(job->buffer->flags, job->walk.precisions);
    size_t size = dump_after(root, job->buffer);
    json_decref(ks_holder_release(job->walk.holder));
    (*job->take)(static_cast<R_xlen_t>(i), job->buffer->bytes + job->buffer->used, size);
}

template <typename Take> void take_text(void *data, size_t i, const char *text, size_t size) {
    auto *job = static_cast<records_job<Take> *>(data);
    (*job->take)(static_cast<R_xlen_t>(i), text, size);
}

// Each element of x built and written, then handed to take(i, text, size)
// once its tree is gone: on this thread, the text after the buffer's kept
// bytes; on worker threads, elsewhere.
template <typename Take>
void encode_records(SEXP x, int threads, ks_text_buffer *buffer, Take take) {
    SEXP holder = Rf_protect(ks_holder_create());
    records_job<Take> job{x, ks_encode_walk{holder, 0, ks_interrupt_interval, true}, buffer, &take};
    R_xlen_t n = XLENGTH(x);
    if (threads > 1 && n > static_cast<R_xlen_t>(ks_task_texts) &&
        ks_write_records_on_threads(x, threads, buffer->flags, take_text<Take>, write_alone<Take>, &job)) {
        Rf_unprotect(1);
        return;
    }
    for (R_xlen_t i = 0; i < n; i++)
        write_alone<Take>(&job, static_cast<size_t>(i));
    Rf_unprotect(1);
}

} // namespace

// The one class written, since its value is exact and its meaning plain.
bool ks_is_integer64(SEXP x) {
    if (TYPEOF(x) != REALSXP) return false;
    SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    return XLENGTH(cls) == 1 && strcmp(R_CHAR(STRING_ELT(cls, 0)), "integer64") == 0 &&
           Rf_getAttrib(x, R_NamesSymbol) == R_NilValue && Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

bool ks_is_plain_as_is(SEXP x) {
    SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    return Rf_xlength(cls) == 1 && strcmp(R_CHAR(STRING_ELT(cls, 0)), "AsIs") == 0;
}

SEXP ks_class_without_as_is(SEXP x) {
    SEXP cls = Rf_protect(Rf_getAttrib(x, R_ClassSymbol));
    R_xlen_t n = Rf_xlength(cls), kept = 0;
    for (R_xlen_t i = 0; i < n; i++)
        kept += strcmp(R_CHAR(STRING_ELT(cls, i)), "AsIs") != 0;
    if (kept == n) {
        Rf_unprotect(1);
        return cls;
    }
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, kept));
    for (R_xlen_t i = 0, k = 0; i < n; i++)
        if (strcmp(R_CHAR(STRING_ELT(cls, i)), "AsIs") != 0) SET_STRING_ELT(out, k++, STRING_ELT(cls, i));
    Rf_unprotect(2);
    return out;
}

bool ks_only_class_attribute(SEXP x) {
#if R_VERSION < R_Version(4, 5, 0)
    SEXP attributes = ATTRIB(x);
    return TAG(attributes) == R_ClassSymbol && CDR(attributes) == R_NilValue;
#else
    SEXP call = Rf_protect(Rf_lang2(Rf_install("attributes"), x));
    SEXP names = Rf_getAttrib(Rf_protect(Rf_eval(call, R_BaseEnv)), R_NamesSymbol);
    bool only = XLENGTH(names) == 1 && strcmp(R_CHAR(STRING_ELT(names, 0)), "class") == 0;
    Rf_unprotect(2);
    return only;
#endif
}

json_t *ks_encode_scalar(SEXP x, R_xlen_t i, const path_frame *at, unsigned *precisions) {
    return ks_scalar(x, i, at, precisions);
}

void ks_encode_attach(json_t *value, json_t *parent, const char *key, ks_encode_walk *walk,
                      const path_frame *at) {
    ks_attach(value, parent, key, walk, at);
}

void ks_encode_member(SEXP x, json_t *parent, const char *key, ks_encode_walk *walk, int depth,
                      const path_frame *at) {
    ks_encode_value(x, parent, key, walk, depth, at);
}

ks_text_buffer ks_new_text_buffer(size_t capacity, bool indent) {
    return new_text_buffer(capacity, indent);
}

size_t ks_dump_after(json_t *root, ks_text_buffer *buffer) {
    return dump_after(root, buffer);
}

namespace {

SEXP encode_one(SEXP x, bool indent, bool extended) {
    SEXP holder = Rf_protect(ks_holder_create());
    ks_encode_walk walk{holder, 0, ks_interrupt_interval, extended};
    json_t *root = build_tree(x, &walk);
    // Written once into a buffer of the bound's size (the pages it does not
    // use are never touched); only text with many escapes (or indented)
    // outgrows it and is written again into a larger one.
    ks_text_buffer buffer = new_text_buffer(walk.text_bound + walk.text_bound / 8 + 64, indent);
    // The strict routine keeps 17 digits for every real.
    if (extended) buffer.flags = ks_with_precision(buffer.flags, walk.precisions);
    size_t n = dump_after(root, &buffer);
    SEXP out = Rf_protect(Rf_ScalarString(text_from(buffer.bytes, n, holder)));
    Rf_unprotect(2);
    return out;
}

} // namespace

// Plain data only: every classed object is refused.
SEXP ks_encode(SEXP x) {
    return encode_one(x, false, false);
}

// One document as the package's writers take it: data frames inside it as
// arrays of rows, integer64 as integers; compact, or indented for people.
SEXP ks_encode_document(SEXP x, SEXP pretty) {
    return encode_one(x, Rf_asLogical(pretty) == TRUE, true);
}

// Many values in one call: each element of a list to its own text, as
// ks_encode converts one. A refusal is the failing element's own condition;
// the caller finds which.
SEXP ks_encode_each(SEXP x, SEXP threads) {
    check_record_list(x);
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, XLENGTH(x)));
    ks_text_buffer buffer = new_text_buffer(record_buffer_size);
    encode_records(x, ks_threads_arg(threads), &buffer, [&](R_xlen_t i, const char *text, size_t size) {
        SET_STRING_ELT(out, i, Rf_mkCharLenCE(text, static_cast<int>(size), CE_UTF8));
    });
    Rf_unprotect(1);
    return out;
}

// JSON Lines: the texts of a list's elements, each followed by a newline, as
// the bytes to write. No R string is made for a text that is only written.
SEXP ks_encode_lines(SEXP x, SEXP threads) {
    check_record_list(x);
    ks_text_buffer buffer = new_text_buffer(record_buffer_size);
    encode_records(x, ks_threads_arg(threads), &buffer, [&](R_xlen_t, const char *text, size_t size) {
        // Written on this thread, the text is in place already.
        if (text != buffer.bytes + buffer.used) copy_after(&buffer, text, size);
        buffer.used += size;
        buffer.bytes[buffer.used++] = '\n';
    });
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(buffer.used)));
    if (buffer.used > 0) memcpy(RAW(out), buffer.bytes, buffer.used);
    Rf_unprotect(1);
    return out;
}
