// Data frames to JSON rows: each row an object of its columns' values in
// column order, built and written row by row without an R object per row.
// NA in an atomic column is written null, the one place where NA is
// written: in a table, a missing value and null are the same.
#include "kestle.h"

#include <climits>
#include <cstdio>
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
// rows: the number of rows when the row names are the automatic 1..n (R
// code reads that without expanding them), else negative.
// records: each row is a text of its own, so a refusal's path is the row's
// own (/name), not the place of a row in an array (/0/name).
table_out check_table(SEXP df, double rows, bool records) {
    table_out out{df, 0, XLENGTH(df), nullptr, nullptr, nullptr, nullptr};
    SEXP names = Rf_getAttrib(df, R_NamesSymbol);
    if (rows < 0)
        refuse_table("cannot encode a data frame with row names other than 1..n", nullptr,
                     R_NilValue);
    out.rows = static_cast<R_xlen_t>(rows);
    out.keys = reinterpret_cast<const char **>(R_alloc(out.columns ? out.columns : 1, sizeof(char *)));
    out.kinds = reinterpret_cast<out_kind *>(R_alloc(out.columns ? out.columns : 1, sizeof(out_kind)));
    out.ascii = reinterpret_cast<bool *>(R_alloc(out.columns ? out.columns : 1, sizeof(bool)));
    out.vectors = reinterpret_cast<SEXP *>(R_alloc(out.columns ? out.columns : 1, sizeof(SEXP)));
    path_frame first_row{nullptr, nullptr, 0};
    const path_frame *row = records ? nullptr : &first_row;
    size_t seen_size = 16;
    while (seen_size < 2 * static_cast<size_t>(out.columns))
        seen_size *= 2;
    auto **seen = reinterpret_cast<const char **>(R_alloc(seen_size, sizeof(char *)));
    memset(seen, 0, seen_size * sizeof(char *));
    for (R_xlen_t j = 0; j < out.columns; j++) {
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
        out.vectors[j] = VECTOR_ELT(df, j);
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
        SEXP column = VECTOR_ELT(df, j);
        path_frame at{row, out.keys[j], static_cast<size_t>(j)};
        bool integer64 = TYPEOF(column) == REALSXP && has_class(column, "integer64");
        if (Rf_isObject(column) && !integer64)
            refuse_table("cannot encode a classed object in JSON", &at,
                         Rf_getAttrib(column, R_ClassSymbol));
        if (XLENGTH(column) != out.rows)
            refuse_table("cannot encode a data frame whose columns differ in length", &at, R_NilValue);
        if (integer64) {
            out.kinds[j] = out_kind::integer64;
            continue;
        }
        if (ks_any_attrib(column))
            refuse_table("cannot encode a column with attributes (a matrix, or a named vector)",
                         &at, R_NilValue);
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

// Row i as an object attached to parent (the holder's root when null).
void encode_row(const table_out *t, R_xlen_t i, json_t *parent, const path_frame *row,
                ks_encode_walk *walk) {
    json_t *object = json_object();
    ks_encode_attach(object, parent, nullptr, walk, row);
    int depth = row == nullptr ? 1 : 2;
    for (R_xlen_t j = 0; j < t->columns; j++) {
        SEXP column = t->vectors[j];
        const char *key = t->keys[j];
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
            value = R_IsNA(REAL(column)[i]) ? json_null() : ks_encode_scalar(column, i, &at);
            break;
        case out_kind::integer64: {
            long long v;
            memcpy(&v, REAL(column) + i, sizeof v);
            // bit64 keeps NA as the smallest 64-bit integer.
            value = v == LLONG_MIN ? json_null() : json_integer(static_cast<json_int_t>(v));
            break;
        }
        case out_kind::string:
            value = STRING_ELT(column, i) == NA_STRING ? json_null()
                                                       : ks_encode_scalar(column, i, &at);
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
        int status = t->ascii[j] ? json_object_set_new_nocheck(object, key, value)
                                 : json_object_set_new(object, key, value);
        if (status != 0)
            refuse_table("cannot add object member (object key is not valid UTF-8?)", &at,
                         R_NilValue);
    }
}

} // namespace

// A data frame's rows [from, to) as JSON (range: from, to, and the row count
// as check_table takes it): mode 0, one text holding an array
// of all rows (3: the same, indented); mode 1, JSON Lines as bytes (each row
// and a newline); mode 2, a character vector of one text per row. current[0] is set to each row as
// it is written, so that the caller can name a refused one.
SEXP ks_table_encode(SEXP df, SEXP mode, SEXP range, SEXP current) {
    if (TYPEOF(df) != VECSXP || TYPEOF(range) != REALSXP || XLENGTH(range) != 3 ||
        TYPEOF(current) != INTSXP || XLENGTH(current) != 1)
        Rf_error("internal: bad arguments to ks_table_encode");
    int how = Rf_asInteger(mode);
    table_out t = check_table(df, REAL(range)[2], how == 1 || how == 2);
    R_xlen_t from = static_cast<R_xlen_t>(REAL(range)[0]);
    R_xlen_t to = static_cast<R_xlen_t>(REAL(range)[1]);
    if (from < 0 || to > t.rows || from > to) Rf_error("internal: bad row range");
    SEXP holder = Rf_protect(ks_holder_create());
    ks_encode_walk walk{holder, 0, ks_interrupt_interval};
    if (how == 0 || how == 3) {
        json_t *array = json_array();
        ks_encode_attach(array, nullptr, nullptr, &walk, nullptr);
        for (R_xlen_t i = from; i < to; i++) {
            INTEGER(current)[0] = static_cast<int>(i);
            path_frame row{nullptr, nullptr, static_cast<size_t>(i - from)};
            encode_row(&t, i, array, &row, &walk);
        }
        ks_text_buffer buffer =
            ks_new_text_buffer(walk.text_bound + walk.text_bound / 8 + 64, how == 3);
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
        encode_row(&t, i, nullptr, nullptr, &walk);
        vmaxset(scratch);
        auto *root = static_cast<json_t *>(R_ExternalPtrAddr(holder));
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
