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

void check_depth(int depth) {
    if (depth >= ks_max_depth) stop_unplaced("nesting depth exceeds 1024", "depth_limit");
}

SEXP ks_decode_value(const json_t *value, int depth, const path_frame *parent) {
    path_frame frame{parent, nullptr, 0};
    switch (json_typeof(value)) {
    case JSON_OBJECT: {
        size_t n = json_object_size(value);
        check_depth(depth);
        SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n)));
        R_xlen_t i = 0;
        const char *key;
        json_t *member;
        // json_object_foreach casts away const; the walk only reads.
        json_object_foreach(const_cast<json_t *>(value), key, member) {
            frame.key = key;
            SET_STRING_ELT(names, i, Rf_mkCharCE(key, CE_UTF8));
            SET_VECTOR_ELT(out, i, ks_decode_value(member, depth + 1, &frame));
            i++;
        }
        Rf_setAttrib(out, R_NamesSymbol, names);
        Rf_unprotect(2);
        return out;
    }
    case JSON_ARRAY: {
        size_t n = json_array_size(value);
        check_depth(depth);
        SEXP out = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
        for (size_t i = 0; i < n; i++) {
            frame.index = i;
            SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i),
                           ks_decode_value(json_array_get(value, i), depth + 1, &frame));
        }
        Rf_unprotect(1);
        return out;
    }
    case JSON_STRING: {
        size_t len = json_string_length(value);
        if (len > INT_MAX) stop_unplaced("string longer than INT_MAX bytes", "string_length");
        return Rf_ScalarString(
            Rf_mkCharLenCE(json_string_value(value), static_cast<int>(len), CE_UTF8));
    }
    case JSON_INTEGER: {
        json_int_t v = json_integer_value(value);
        if (v >= -INT_MAX && v <= INT_MAX) return Rf_ScalarInteger(static_cast<int>(v));
        if (v >= -ks_exact_integer_max && v <= ks_exact_integer_max)
            return Rf_ScalarReal(static_cast<double>(v));
        stop_integer_precision(v, parent);
    }
    case JSON_REAL:
        return Rf_ScalarReal(json_real_value(value));
    case JSON_TRUE:
        return Rf_ScalarLogical(1);
    case JSON_FALSE:
        return Rf_ScalarLogical(0);
    case JSON_NULL:
        return R_NilValue;
    }
    stop_unplaced("unknown JSON value type", "unknown");
}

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

SEXP ks_parse(SEXP x) {
    const unsigned char *text;
    size_t length;
    bool raw_input = TYPEOF(x) == RAWSXP;
    if (raw_input) {
        text = RAW(x);
        length = static_cast<size_t>(XLENGTH(x));
    } else {
        if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1)
            stop_unplaced("input must be a length-1 character vector or a raw vector",
                          "invalid_input");
        SEXP s = STRING_ELT(x, 0);
        if (s == R_NaString) stop_unplaced("input is NA", "invalid_input");
        if (Rf_getCharCE(s) == CE_BYTES)
            stop_unplaced("input has \"bytes\" encoding and cannot be translated to UTF-8",
                          "invalid_input");
        ks_text utf8;
        if (!ks_utf8_text(s, &utf8))
            stop_unplaced("input is not valid text in the session's encoding and cannot be "
                          "converted to UTF-8",
                          "invalid_utf8");
        text = reinterpret_cast<const unsigned char *>(utf8.bytes);
        length = utf8.length;
    }

    SEXP holder = Rf_protect(ks_holder_create());
    // Cleared, so that a load failure that leaves the record unfilled (the
    // library running out of memory) reads as code "unknown".
    json_error_t error;
    memset(&error, 0, sizeof error);
    json_t *root = json_loadb(reinterpret_cast<const char *>(text), length, load_flags, &error);
    if (root == nullptr) {
        const char *code = json_error_code(&error) == json_error_numeric_overflow
                               ? classify_overflow(text, length, error.position)
                               : ks_error_code_name(&error);
        Rf_unprotect(1);
        ks_stop_parse_error(error.text, error.line, error.column, error.position, code, nullptr);
    }
    ks_holder_set(holder, root);

    // The library treats a NUL byte as the end of its buffer and drops one that
    // directly follows a number or a literal, so "1<NUL>" would load as 1. No
    // JSON text holds a raw NUL byte: refuse what the library let through.
    if (raw_input) {
        if (const void *nul = memchr(text, 0, length)) {
            size_t offset = static_cast<size_t>(static_cast<const unsigned char *>(nul) - text);
            json_decref(ks_holder_release(holder));
            Rf_unprotect(1);
            ks_stop_parse_error("input contains a NUL byte", -1, -1,
                                offset <= INT_MAX ? static_cast<int>(offset) : -1, "null_character",
                                nullptr);
        }
    }

    SEXP value = Rf_protect(ks_decode_value(root, 0, nullptr));
    json_decref(ks_holder_release(holder));
    Rf_unprotect(2);
    return value;
}
