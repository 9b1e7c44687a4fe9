// Tables: JSON records to the columns of a data frame, without an R object
// per value. Each record's tree is loaded, its members are written straight
// into typed column vectors, and the tree is freed before the next record;
// only cells of list columns are R values of their own.
//
// Without a declared type, a column's type follows from the values it has
// seen, and changes as it must: integers become doubles when a real comes,
// and any column becomes a list when values of kinds that no atomic type
// holds together meet. No value is ever changed to fit a type.
#include "kestle.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A column's type; the numbers are kept in an R integer vector.
// A big column holds integers some of which are beyond 2^53, as 64-bit
// integers in a double vector's bits (as bit64 keeps them); it becomes text
// or integer64 when the table is done.
enum class column_kind : int { none, logical, integer, real, string, list, big };

// What the text of a declared column of a class stands for: a Date, a
// POSIXct, or a factor's level. Such a column is a real or integer one,
// and takes its prototype's class when the table is done.
enum column_form : int { form_plain, form_date, form_datetime, form_factor };

// The builder is an R list, so that everything it holds is reachable from
// one protected object between and during calls:
enum builder_slot : R_xlen_t {
    slot_meta,       // integer: rows, capacity, columns, fixed, current record
    slot_names,      // character: the columns' names
    slot_values,     // list: each column's vector (NULL while it has none)
    slot_flags,      // list: for a double column, which rows came from integers;
                     // for a big column, which rows hold a value
    slot_kinds,      // integer: each column's column_kind
    slot_order_keys, // character: the keys of the last record, by position
    slot_order,      // integer: the column of each of those keys (-1: none)
    slot_strings,    // character: strings each column has seen, to reuse
    slot_index,      // integer: the columns by name, an open-addressing hash
                     // table (-1: empty), so that many columns are found at once
    slot_parents,    // integer: for a flattened column, the column of the object
                     // it is a member of (-1: a record's own member)
    slot_forms,      // integer: each declared column's column_form (empty: none)
    slot_prototypes, // list: each declared column's prototype, whose class the
                     // finished column takes (NULL: a plain one)
    slot_levels,     // list: a factor column's levels in UTF-8 and their hash
                     // index, as a list of the two (else NULL)
    builder_slots
};
// meta_offset: where the current record's line starts, from the start of
// the block (negative when it began in an earlier one). meta_flatten: each
// member of a nested object is a column of its own.
enum meta_field : R_xlen_t { meta_rows, meta_capacity, meta_columns, meta_fixed, meta_current,
                             meta_bigint, meta_offset, meta_flatten, meta_fields };

// bit64's NA: the smallest 64-bit integer.
constexpr long long na_integer64 = LLONG_MIN;

double integer64_bits(long long v) {
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

long long integer64_of(double d) {
    long long v;
    memcpy(&v, &d, sizeof v);
    return v;
}

// The builder's parts, read once per call (a record's every member looks
// them up); slots that are replaced are written back to the builder at
// once, so that nothing is unreachable. The keys last seen at a record's
// first positions (see column_of) are kept here as bytes too, with the
// column each nested key belongs under, so that a record of the same shape
// finds its columns without a call into R.
constexpr R_xlen_t positions_kept = 32;
struct table {
    SEXP builder;
    int *meta;
    const path_frame *record; // where a refusal names the record, or nullptr
    SEXP slots[builder_slots];
    int *kinds;
    const int *forms; // nullptr: no column has a form
    const char *position_keys[positions_kept]; // nullptr: none yet
    size_t position_lengths[positions_kept];
    R_xlen_t position_columns[positions_kept];
    R_xlen_t position_parents[positions_kept];
};
static_assert(std::is_trivially_destructible_v<table>);

SEXP slot(const table *t, builder_slot s) {
    return t->slots[s];
}

column_kind kind_of(const table *t, R_xlen_t j) {
    return static_cast<column_kind>(t->kinds[j]);
}

void set_kind(const table *t, R_xlen_t j, column_kind kind) {
    t->kinds[j] = static_cast<int>(kind);
}

SEXPTYPE sexp_type(column_kind kind) {
    switch (kind) {
    case column_kind::logical:
        return LGLSXP;
    case column_kind::integer:
        return INTSXP;
    case column_kind::real:
    case column_kind::big:
        return REALSXP;
    case column_kind::string:
        return STRSXP;
    default:
        return VECSXP;
    }
}

// A vector of the column's type with room for capacity rows: the first
// `keep` copied from old, the rest NA (NULL in a list).
SEXP resized(SEXP old, column_kind kind, R_xlen_t keep, R_xlen_t capacity) {
    SEXP out = Rf_protect(Rf_allocVector(sexp_type(kind), capacity));
    switch (kind) {
    case column_kind::logical:
    case column_kind::integer: {
        int *v = TYPEOF(out) == LGLSXP ? LOGICAL(out) : INTEGER(out);
        if (keep > 0) memcpy(v, TYPEOF(old) == LGLSXP ? LOGICAL(old) : INTEGER(old),
                             static_cast<size_t>(keep) * sizeof(int));
        for (R_xlen_t i = keep; i < capacity; i++)
            v[i] = NA_INTEGER;
        break;
    }
    case column_kind::real:
    case column_kind::big: {
        double *v = REAL(out);
        if (keep > 0) memcpy(v, REAL(old), static_cast<size_t>(keep) * sizeof(double));
        double na = kind == column_kind::big ? integer64_bits(na_integer64) : NA_REAL;
        for (R_xlen_t i = keep; i < capacity; i++)
            v[i] = na;
        break;
    }
    case column_kind::string:
        for (R_xlen_t i = 0; i < capacity; i++)
            SET_STRING_ELT(out, i, i < keep ? STRING_ELT(old, i) : NA_STRING);
        break;
    default:
        for (R_xlen_t i = 0; i < keep; i++)
            SET_VECTOR_ELT(out, i, VECTOR_ELT(old, i));
        break;
    }
    Rf_unprotect(1);
    return out;
}

SEXP resized_flags(SEXP old, R_xlen_t keep, R_xlen_t capacity) {
    SEXP out = Rf_allocVector(RAWSXP, capacity);
    if (keep > 0) memcpy(RAW(out), RAW(old), static_cast<size_t>(keep));
    memset(RAW(out) + keep, 0, static_cast<size_t>(capacity - keep));
    return out;
}

// Room for `grown` rows in every column.
void reserve(table *t, R_xlen_t grown) {
    R_xlen_t rows = t->meta[meta_rows];
    if (grown <= t->meta[meta_capacity]) return;
    SEXP values = slot(t, slot_values), flags = slot(t, slot_flags);
    for (R_xlen_t j = 0; j < t->meta[meta_columns]; j++) {
        column_kind kind = kind_of(t, j);
        SEXP old = VECTOR_ELT(values, j);
        // A declared column has its type, but no vector before its first row.
        if (kind != column_kind::none)
            SET_VECTOR_ELT(values, j, resized(old, kind, old == R_NilValue ? 0 : rows, grown));
        if (VECTOR_ELT(flags, j) != R_NilValue)
            SET_VECTOR_ELT(flags, j, resized_flags(VECTOR_ELT(flags, j), rows, grown));
    }
    t->meta[meta_capacity] = static_cast<int>(grown);
}

// Room for one more row in every column.
void ensure_row(table *t) {
    R_xlen_t capacity = t->meta[meta_capacity];
    if (t->meta[meta_rows] < capacity) return;
    if (capacity >= INT_MAX / 2) Rf_error("a data frame cannot hold more than 2^30 rows here");
    reserve(t, capacity < 1024 ? 1024 : 2 * capacity);
}

// Grows a character, list or integer slot of per-column (or per-key) entries.
void grow_slot(table *t, builder_slot s, R_xlen_t need) {
    SEXP old = slot(t, s);
    R_xlen_t n = XLENGTH(old);
    if (need <= n) return;
    R_xlen_t grown = need < 2 * n ? 2 * n : need + 8;
    SEXP out = Rf_protect(Rf_allocVector(TYPEOF(old), grown));
    for (R_xlen_t i = 0; i < grown; i++) {
        switch (TYPEOF(old)) {
        case STRSXP:
            SET_STRING_ELT(out, i, i < n ? STRING_ELT(old, i) : NA_STRING);
            break;
        case VECSXP:
            SET_VECTOR_ELT(out, i, i < n ? VECTOR_ELT(old, i) : R_NilValue);
            break;
        default:
            INTEGER(out)[i] = i < n ? INTEGER(old)[i] : -1;
        }
    }
    SET_VECTOR_ELT(t->builder, s, out);
    t->slots[s] = out;
    if (s == slot_kinds) t->kinds = INTEGER(out);
    Rf_unprotect(1);
}

bool same_key(SEXP name, const char *key, size_t length) {
    return name != NA_STRING && static_cast<size_t>(LENGTH(name)) == length &&
           memcmp(R_CHAR(name), key, length) == 0;
}

// Strings each column has seen, so that a column of few distinct values (a
// category, a flag) reuses them (ks_kept_string).
constexpr R_xlen_t strings_kept = 64;

SEXP column_string(table *t, R_xlen_t j, const char *bytes, size_t n) {
    if (n > INT_MAX)
        ks_stop_parse_error("string longer than INT_MAX bytes", -1, -1, -1, "string_length", nullptr);
    return ks_kept_string(slot(t, slot_strings), j * strings_kept, strings_kept, bytes, n);
}

// The column named by the key, or -1.
R_xlen_t find_column(const table *t, const char *key, size_t length) {
    SEXP index = slot(t, slot_index), names = slot(t, slot_names);
    auto mask = static_cast<size_t>(XLENGTH(index) - 1);
    for (size_t h = ks_key_hash(key, length) & mask;; h = (h + 1) & mask) {
        int j = INTEGER(index)[h];
        if (j < 0 || same_key(STRING_ELT(names, j), key, length)) return j;
    }
}

void index_insert(SEXP index, SEXP names, R_xlen_t j) {
    SEXP name = STRING_ELT(names, j);
    auto mask = static_cast<size_t>(XLENGTH(index) - 1);
    size_t h = ks_key_hash(R_CHAR(name), static_cast<size_t>(LENGTH(name))) & mask;
    while (INTEGER(index)[h] >= 0)
        h = (h + 1) & mask;
    INTEGER(index)[h] = static_cast<int>(j);
}

// Adds column j, named already, to the index: kept at most half full, so
// that a probe ends soon at an empty entry.
void index_column(table *t, R_xlen_t j) {
    SEXP index = slot(t, slot_index), names = slot(t, slot_names);
    if (2 * (j + 1) > XLENGTH(index)) {
        R_xlen_t size = 2 * XLENGTH(index);
        index = Rf_allocVector(INTSXP, size);
        SET_VECTOR_ELT(t->builder, slot_index, index);
        t->slots[slot_index] = index;
        for (R_xlen_t h = 0; h < size; h++)
            INTEGER(index)[h] = -1;
        for (R_xlen_t k = 0; k < j; k++)
            index_insert(index, names, k);
    }
    index_insert(index, names, j);
}

// A new column named by the key, with no values yet.
R_xlen_t add_column(table *t, SEXP name, column_kind kind) {
    R_xlen_t j = t->meta[meta_columns];
    grow_slot(t, slot_names, j + 1);
    grow_slot(t, slot_values, j + 1);
    grow_slot(t, slot_flags, j + 1);
    grow_slot(t, slot_kinds, j + 1);
    grow_slot(t, slot_strings, (j + 1) * strings_kept);
    grow_slot(t, slot_parents, j + 1);
    SET_STRING_ELT(slot(t, slot_names), j, name);
    INTEGER(slot(t, slot_parents))[j] = -1;
    index_column(t, j);
    set_kind(t, j, kind);
    if (kind != column_kind::none && t->meta[meta_capacity] > 0)
        SET_VECTOR_ELT(slot(t, slot_values), j,
                       resized(R_NilValue, kind, 0, t->meta[meta_capacity]));
    t->meta[meta_columns] = static_cast<int>(j + 1);
    return j;
}


// The column of the object that column j is a member of, or -1 (a record's
// own member, or no column at all).
R_xlen_t parent_of(const table *t, R_xlen_t j) {
    return j < 0 ? -1 : INTEGER(slot(t, slot_parents))[j];
}

// Keeps the key at position i, which the builder holds, as bytes.
void remember_position(table *t, R_xlen_t i) {
    if (i >= positions_kept) return;
    SEXP key = STRING_ELT(slot(t, slot_order_keys), i);
    if (key == NA_STRING) {
        t->position_keys[i] = nullptr;
        return;
    }
    t->position_keys[i] = R_CHAR(key);
    t->position_lengths[i] = static_cast<size_t>(LENGTH(key));
    t->position_columns[i] = INTEGER(slot(t, slot_order))[i];
    t->position_parents[i] = parent_of(t, t->position_columns[i]);
}

// The name of the column for the member `key` of the object in column
// parent: their path, joined by a dot.
SEXP path_name(const table *t, R_xlen_t parent, const char *key, size_t length) {
    SEXP prefix = STRING_ELT(slot(t, slot_names), parent);
    auto prefix_length = static_cast<size_t>(LENGTH(prefix));
    if (length > INT_MAX - prefix_length - 1) Rf_error("a flattened column name longer than INT_MAX bytes");
    // Scratch for this name only, given back at once: a long read makes
    // names by the million.
    const void *scratch = vmaxget();
    char *name = R_alloc(prefix_length + 1 + length, 1);
    memcpy(name, R_CHAR(prefix), prefix_length);
    name[prefix_length] = '.';
    memcpy(name + prefix_length + 1, key, length);
    SEXP out = Rf_mkCharLenCE(name, static_cast<int>(prefix_length + 1 + length), CE_UTF8);
    vmaxset(scratch);
    return out;
}

// The column of the key at position i of a record, under the column parent
// (-1: the record's own member; flattened records count their nested
// members' positions on from their parent's), or -1 when a declared set of
// columns leaves it out. Records of one shape find their columns by
// position, comparing the key and parent with the ones seen there before.
R_xlen_t column_of(table *t, R_xlen_t i, R_xlen_t parent, const char *key, size_t length,
                   const path_frame *at) {
    if (i < positions_kept && t->position_keys[i] != nullptr && t->position_lengths[i] == length &&
        t->position_parents[i] == parent && memcmp(t->position_keys[i], key, length) == 0)
        return t->position_columns[i];
    grow_slot(t, slot_order_keys, i + 1);
    grow_slot(t, slot_order, i + 1);
    SEXP order_keys = slot(t, slot_order_keys);
    if (same_key(STRING_ELT(order_keys, i), key, length)) {
        R_xlen_t seen = INTEGER(slot(t, slot_order))[i];
        if (parent_of(t, seen) == parent) return seen;
    }
    if (length > INT_MAX) Rf_error("an object key longer than INT_MAX bytes");
    SEXP name = Rf_protect(Rf_mkCharLenCE(key, static_cast<int>(length), CE_UTF8));
    SEXP path = parent < 0 ? name : path_name(t, parent, key, length);
    Rf_protect(path);
    R_xlen_t j = find_column(t, R_CHAR(path), static_cast<size_t>(LENGTH(path)));
    // One name for two paths: a key that holds a dot, and a nested member's.
    if (j >= 0 && parent_of(t, j) != parent) {
        char message[256];
        snprintf(message, sizeof message,
                 "flattening makes the column \"%.100s\" twice: a key holds a dot where a nested "
                 "member's path does", R_CHAR(path));
        ks_stop_parse_error(message, -1, -1, -1, "duplicate_key", ks_json_pointer(at));
    }
    if (j < 0 && !t->meta[meta_fixed]) {
        j = add_column(t, path, column_kind::none);
        INTEGER(slot(t, slot_parents))[j] = static_cast<int>(parent);
    }
    SET_STRING_ELT(slot(t, slot_order_keys), i, name);
    INTEGER(slot(t, slot_order))[i] = static_cast<int>(j);
    remember_position(t, i);
    Rf_unprotect(2);
    return j;
}

// What a JSON value is, for the type rule.
// An integer within R's range, one beyond it (to 2^53: exact in a double),
// and one beyond 2^53 that the caller asked to keep (huge).
enum class value_kind { null, boolean, integer, wide_integer, huge, real, string, other };

value_kind kind_of_value(const ks_item *v) {
    switch (v->op) {
    case ks_op_null:
        return value_kind::null;
    case ks_op_true:
    case ks_op_false:
        return value_kind::boolean;
    case ks_op_integer:
        return v->integer >= -INT_MAX && v->integer <= INT_MAX ? value_kind::integer
                                                               : value_kind::wide_integer;
    case ks_op_real:
        return value_kind::real;
    case ks_op_string:
        return value_kind::string;
    default:
        return value_kind::other;
    }
}

const char *describe(value_kind kind) {
    switch (kind) {
    case value_kind::boolean:
        return "true or false";
    case value_kind::integer:
        return "an integer";
    case value_kind::wide_integer:
        return "an integer beyond R's integer range";
    case value_kind::huge:
        return "an integer beyond 2^53";
    case value_kind::real:
        return "a real number";
    case value_kind::string:
        return "a string";
    case value_kind::null:
        return "null";
    default:
        return "an object or an array";
    }
}

// Whether a value of this kind fits a column of that kind as it stands.
bool fits(column_kind column, value_kind value) {
    switch (column) {
    case column_kind::logical:
        return value == value_kind::boolean;
    case column_kind::integer:
        return value == value_kind::integer;
    case column_kind::real:
        return value == value_kind::integer || value == value_kind::wide_integer ||
               value == value_kind::real;
    case column_kind::string:
        return value == value_kind::string;
    case column_kind::list:
        return true;
    case column_kind::big:
        return value == value_kind::integer || value == value_kind::wide_integer ||
               value == value_kind::huge;
    default:
        return false;
    }
}

// The kind a column of no values so far takes for its first value.
column_kind first_kind(value_kind value) {
    switch (value) {
    case value_kind::boolean:
        return column_kind::logical;
    case value_kind::integer:
        return column_kind::integer;
    case value_kind::wide_integer:
    case value_kind::real:
        return column_kind::real;
    case value_kind::string:
        return column_kind::string;
    case value_kind::huge:
        return column_kind::big;
    default:
        return column_kind::list;
    }
}

// A cell of a list column made from a row of a typed column: what
// json_parse gives for the value that was stored there (NA was null).
SEXP cell_of(SEXP values, SEXP flags, column_kind kind, R_xlen_t r, ks_bigint bigint) {
    switch (kind) {
    case column_kind::logical:
        return LOGICAL(values)[r] == NA_LOGICAL ? R_NilValue : Rf_ScalarLogical(LOGICAL(values)[r]);
    case column_kind::integer:
        return INTEGER(values)[r] == NA_INTEGER ? R_NilValue : Rf_ScalarInteger(INTEGER(values)[r]);
    case column_kind::real: {
        double v = REAL(values)[r];
        if (ISNA(v)) return R_NilValue;
        if (flags != R_NilValue && RAW(flags)[r] == 1) return Rf_ScalarInteger(static_cast<int>(v));
        return Rf_ScalarReal(v);
    }
    case column_kind::big: {
        // Which rows hold a value is in flags: every 64-bit integer, the one
        // bit64 takes for NA included, may be a value here.
        if (RAW(flags)[r] == 0) return R_NilValue;
        long long v = integer64_of(REAL(values)[r]);
        if (v >= -INT_MAX && v <= INT_MAX) return Rf_ScalarInteger(static_cast<int>(v));
        if (v >= -ks_exact_integer_max && v <= ks_exact_integer_max)
            return Rf_ScalarReal(static_cast<double>(v));
        return ks_wide_integer(v, nullptr, bigint);
    }
    case column_kind::string:
        return STRING_ELT(values, r) == NA_STRING ? R_NilValue : Rf_ScalarString(STRING_ELT(values, r));
    default:
        return R_NilValue;
    }
}

// Changes column j to a list column, each cell what the list reader gives.
void to_list(table *t, R_xlen_t j) {
    column_kind kind = kind_of(t, j);
    SEXP old = VECTOR_ELT(slot(t, slot_values), j);
    SEXP flags = VECTOR_ELT(slot(t, slot_flags), j);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, t->meta[meta_capacity]));
    if (old != R_NilValue) {
        for (R_xlen_t r = 0; r < t->meta[meta_rows]; r++)
            SET_VECTOR_ELT(out, r,
                           cell_of(old, flags, kind, r, static_cast<ks_bigint>(t->meta[meta_bigint])));
    }
    SET_VECTOR_ELT(slot(t, slot_values), j, out);
    SET_VECTOR_ELT(slot(t, slot_flags), j, R_NilValue);
    set_kind(t, j, column_kind::list);
    Rf_unprotect(1);
}

// Changes an integer column to a double column that remembers which rows
// came from integers, for the day it becomes a list.
void to_real(table *t, R_xlen_t j) {
    SEXP old = VECTOR_ELT(slot(t, slot_values), j);
    R_xlen_t capacity = t->meta[meta_capacity], rows = t->meta[meta_rows];
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, capacity));
    SEXP flags = Rf_protect(Rf_allocVector(RAWSXP, capacity));
    memset(RAW(flags), 0, static_cast<size_t>(capacity));
    for (R_xlen_t r = 0; r < capacity; r++) {
        int v = r < rows ? INTEGER(old)[r] : NA_INTEGER;
        REAL(out)[r] = v == NA_INTEGER ? NA_REAL : v;
        RAW(flags)[r] = v != NA_INTEGER;
    }
    SET_VECTOR_ELT(slot(t, slot_values), j, out);
    SET_VECTOR_ELT(slot(t, slot_flags), j, flags);
    set_kind(t, j, column_kind::real);
    Rf_unprotect(2);
}

// Changes an integer column, or a double column of integers only, to a big
// column; a double column that holds a real cannot become one (false).
bool to_big(table *t, R_xlen_t j) {
    column_kind kind = kind_of(t, j);
    SEXP old = VECTOR_ELT(slot(t, slot_values), j);
    SEXP flags = VECTOR_ELT(slot(t, slot_flags), j);
    R_xlen_t capacity = t->meta[meta_capacity], rows = t->meta[meta_rows];
    if (kind == column_kind::real) {
        for (R_xlen_t r = 0; r < rows; r++)
            if (!ISNA(REAL(old)[r]) && (flags == R_NilValue || RAW(flags)[r] == 0)) return false;
    }
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, capacity));
    SEXP present = Rf_protect(resized_flags(R_NilValue, 0, capacity));
    for (R_xlen_t r = 0; r < capacity; r++) {
        long long v = na_integer64;
        if (r < rows && kind == column_kind::integer && INTEGER(old)[r] != NA_INTEGER)
            v = INTEGER(old)[r];
        if (r < rows && kind == column_kind::real && !ISNA(REAL(old)[r]))
            v = static_cast<long long>(REAL(old)[r]);
        REAL(out)[r] = integer64_bits(v);
        RAW(present)[r] = v != na_integer64;
    }
    SET_VECTOR_ELT(slot(t, slot_values), j, out);
    SET_VECTOR_ELT(slot(t, slot_flags), j, present);
    set_kind(t, j, column_kind::big);
    Rf_unprotect(2);
    return true;
}

[[noreturn]] void refuse_value(const table *t, R_xlen_t j, value_kind found, const path_frame *at) {
    static constexpr const char *expected[] = {
        "", "true or false (logical())", "an integer within R's integer range (integer())",
        "a number (double())", "a string (character())", "", ""};
    char message[256];
    snprintf(message, sizeof message, "column \"%.100s\" expects %s, found %s",
             R_CHAR(STRING_ELT(slot(t, slot_names), j)),
             expected[static_cast<int>(kind_of(t, j))], describe(found));
    ks_stop_parse_error(message, -1, -1, -1, "column_type", ks_json_pointer(at));
}

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// n decimal digits at s, as a number; false if any is not a digit.
bool digits_at(const char *s, int n, int *out) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// "YYYY-MM-DD", a day that exists, as the writers write a Date.
bool iso_date(const char *s, size_t n, long long *days) {
    int y, m, d;
    if (n < 10 || s[4] != '-' || s[7] != '-' || !digits_at(s, 4, &y) || !digits_at(s + 5, 2, &m) ||
        !digits_at(s + 8, 2, &d) || m < 1 || m > 12 || d < 1)
        return false;
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    *days = days_from_civil(y, m, d);
    return true;
}

// "YYYY-MM-DDTHH:MM:SS", a fraction of a second if any, then "Z" or an
// offset "+HH:MM" / "-HH:MM": the instant, in seconds since 1970 UTC.
bool iso_datetime(const char *s, size_t n, double *seconds) {
    long long days;
    int h, mi, sec;
    if (n < 20 || !iso_date(s, 10, &days) || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        !digits_at(s + 11, 2, &h) || !digits_at(s + 14, 2, &mi) || !digits_at(s + 17, 2, &sec) ||
        h > 23 || mi > 59 || sec > 59)
        return false;
    size_t i = 19;
    // The fraction's first 18 digits are exact as an integer; those beyond
    // them are below any double's reach at this size.
    long long fraction = 0, scale = 1;
    if (s[i] == '.') {
        size_t from = ++i;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
            if (i - from < 18) {
                fraction = fraction * 10 + (s[i] - '0');
                scale *= 10;
            }
        }
        if (i == from) return false;
    }
    long long offset = 0;
    if (i + 1 == n && s[i] == 'Z') {
        i++;
    } else if (i + 6 == n && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int oh, om;
        if (!digits_at(s + i + 1, 2, &oh) || !digits_at(s + i + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600LL + om * 60);
        i += 6;
    } else {
        // No zone: a local time, whose instant the text does not say.
        return false;
    }
    if (i != n) return false;
    long long whole = days * 86400 + h * 3600LL + mi * 60 + sec - offset;
    *seconds = static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale);
    return true;
}

[[noreturn]] void refuse_form(const table *t, R_xlen_t j, const ks_item *v, value_kind found,
                              const path_frame *at) {
    static constexpr const char *expected[] = {
        "", "a date as ISO 8601 text, \"2024-01-31\" (a Date)",
        "a date-time as ISO 8601 text with Z or an offset, \"2024-01-31T08:30:00Z\" (a POSIXct)",
        "one of its levels (a factor)"};
    const char *name = R_CHAR(STRING_ELT(slot(t, slot_names), j));
    const char *what = expected[t->forms[j]];
    char message[512];
    if (found != value_kind::string) {
        snprintf(message, sizeof message, "column \"%.100s\" expects %s, found %s", name, what,
                 describe(found));
        ks_stop_parse_error(message, -1, -1, -1, "column_type", ks_json_pointer(at));
    }
    // The value is quoted whole up to 100 bytes, cut at a character's start.
    size_t n = v->count;
    bool cut = n > 100;
    if (cut) {
        n = 100;
        while (n > 0 && (static_cast<unsigned char>(v->text[n]) & 0xC0) == 0x80)
            n--;
    }
    snprintf(message, sizeof message, "column \"%.100s\" expects %s, found \"%.*s\"%s", name, what,
             static_cast<int>(n), v->text, cut ? "..." : "");
    ks_stop_parse_error(message, -1, -1, -1, "column_value", ks_json_pointer(at));
}

// The one step of the type rule for a value that does not fit its column:
// the column's new kind, the values it holds so far made that kind.
column_kind widen(table *t, R_xlen_t j, column_kind kind, value_kind value) {
    if (kind == column_kind::none) {
        kind = first_kind(value);
        set_kind(t, j, kind);
        SET_VECTOR_ELT(slot(t, slot_values), j, resized(R_NilValue, kind, 0, t->meta[meta_capacity]));
        if (kind == column_kind::big)
            SET_VECTOR_ELT(slot(t, slot_flags), j, resized_flags(R_NilValue, 0, t->meta[meta_capacity]));
        return kind;
    }
    if (kind == column_kind::integer && (value == value_kind::wide_integer || value == value_kind::real)) {
        to_real(t, j);
        return column_kind::real;
    }
    if (value == value_kind::huge && (kind == column_kind::integer || kind == column_kind::real) && to_big(t, j))
        return column_kind::big;
    to_list(t, j);
    return column_kind::list;
}

// Writes a text of a column with a form: the day, the instant or the level
// it names; anything else is refused, never taken for NA.
void store_form(table *t, R_xlen_t j, R_xlen_t r, const ks_item *v, value_kind value,
                const path_frame *at) {
    if (value != value_kind::string) refuse_form(t, j, v, value, at);
    SEXP values = VECTOR_ELT(slot(t, slot_values), j);
    switch (t->forms[j]) {
    case form_date: {
        long long days;
        if (v->count != 10 || !iso_date(v->text, v->count, &days)) refuse_form(t, j, v, value, at);
        REAL(values)[r] = static_cast<double>(days);
        return;
    }
    case form_datetime: {
        double seconds;
        if (!iso_datetime(v->text, v->count, &seconds)) refuse_form(t, j, v, value, at);
        REAL(values)[r] = seconds;
        return;
    }
    default: {
        SEXP entry = VECTOR_ELT(slot(t, slot_levels), j);
        SEXP levels = VECTOR_ELT(entry, 0);
        const int *index = INTEGER(VECTOR_ELT(entry, 1));
        auto mask = static_cast<size_t>(XLENGTH(VECTOR_ELT(entry, 1)) - 1);
        for (size_t h = ks_key_hash(v->text, v->count) & mask; index[h] >= 0; h = (h + 1) & mask) {
            SEXP level = STRING_ELT(levels, index[h]);
            if (static_cast<size_t>(LENGTH(level)) == v->count &&
                memcmp(R_CHAR(level), v->text, v->count) == 0) {
                INTEGER(values)[r] = index[h] + 1;
                return;
            }
        }
        refuse_form(t, j, v, value, at);
    }
    }
}

// Writes one member's value into row r of column j.
void store(table *t, R_xlen_t j, R_xlen_t r, const unsigned char *tape, int depth,
           const path_frame *at, ks_decode_context *context) {
    ks_item item = ks_read_item(tape);
    const ks_item *v = &item;
    value_kind value = kind_of_value(v);
    column_kind kind = kind_of(t, j);
    if (value == value_kind::null && kind != column_kind::list) return; // NA already
    if (t->forms != nullptr && t->forms[j] != form_plain) {
        store_form(t, j, r, v, value, at);
        return;
    }
    if (value == value_kind::wide_integer) {
        json_int_t i = v->integer;
        if (i < -ks_exact_integer_max || i > ks_exact_integer_max) {
            // What the list reader says of it: refused, unless kept as text
            // or integer64 when asked (bit64's NA marker cannot be kept as one).
            if (context->bigint == ks_bigint::refuse ||
                (context->bigint == ks_bigint::integer64 && i == na_integer64))
                ks_decode_value(tape, depth, at, context);
            // A declared column keeps it only as a list cell.
            value = value_kind::huge;
        }
    }
    if (!fits(kind, value)) {
        if (t->meta[meta_fixed]) refuse_value(t, j, value, at);
        kind = widen(t, j, kind, value);
    }
    SEXP values = VECTOR_ELT(slot(t, slot_values), j);
    switch (kind) {
    case column_kind::logical:
        LOGICAL(values)[r] = v->op == ks_op_true;
        return;
    case column_kind::integer:
        INTEGER(values)[r] = static_cast<int>(v->integer);
        return;
    case column_kind::real: {
        SEXP flags = VECTOR_ELT(slot(t, slot_flags), j);
        if (v->op == ks_op_integer) {
            REAL(values)[r] = static_cast<double>(v->integer);
            // Which rows came from integers (1: within R's range, 2: beyond
            // it), for the day the column becomes a list or a big column.
            if (!t->meta[meta_fixed]) {
                if (flags == R_NilValue) {
                    flags = resized_flags(R_NilValue, 0, t->meta[meta_capacity]);
                    SET_VECTOR_ELT(slot(t, slot_flags), j, flags);
                }
                RAW(flags)[r] = value == value_kind::integer ? 1 : 2;
            }
        } else {
            REAL(values)[r] = v->real;
        }
        return;
    }
    case column_kind::string:
        SET_STRING_ELT(values, r, column_string(t, j, v->text, v->count));
        return;
    case column_kind::big:
        REAL(values)[r] = integer64_bits(static_cast<long long>(v->integer));
        RAW(VECTOR_ELT(slot(t, slot_flags), j))[r] = 1;
        return;
    default:
        SET_VECTOR_ELT(values, r, ks_decode_value(tape, depth, at, context));
        return;
    }
}

// Adds a record that is an array as the next row, its values the declared
// columns in order; a row of another length is refused.
void add_values(table *t, const ks_item *record, const path_frame *at, int depth,
                ks_decode_context *context) {
    auto width = static_cast<size_t>(t->meta[meta_columns]);
    if (record->count != width) {
        char message[160];
        snprintf(message, sizeof message, "a data frame row of %zu values, where `columns` names %zu",
                 record->count, width);
        ks_stop_parse_error(message, -1, -1, -1, "row_length", ks_json_pointer(at));
    }
    ensure_row(t);
    R_xlen_t r = t->meta[meta_rows];
    path_frame frame{at, nullptr, 0};
    const unsigned char *next = record->first;
    for (size_t j = 0; j < width; j++) {
        frame.index = j;
        ks_count_value(&context->countdown);
        store(t, static_cast<R_xlen_t>(j), r, next, depth + 1, &frame, context);
        next = ks_read_item(next).next;
    }
    t->meta[meta_rows] = static_cast<int>(r + 1);
}

// Writes the members of an object (at names it; it lies within depth
// containers) into row r, each into the column of its key under parent.
// Flattened, a member that is an object with members gives its members
// columns of their own instead, under its column, which keeps the values
// that are not such objects (an empty object among them, so that it is
// not taken for a missing one). position counts the record's members,
// nested ones included, in the order they come.
void add_members(table *t, const ks_item *object, R_xlen_t parent, R_xlen_t r, R_xlen_t *position,
                 const path_frame *at, int depth, ks_decode_context *context) {
    path_frame frame{at, nullptr, 0};
    const unsigned char *next = object->first;
    for (size_t i = 0; i < object->count; i++) {
        ks_member member = ks_read_member(next);
        ks_item value = ks_read_item(member.value);
        next = value.next;
        frame.key = member.key;
        frame.index = i;
        // A look for an interrupt now and then: the columns belong to the
        // builder and the tree to its holder, so a jump leaks nothing.
        ks_count_value(&context->countdown);
        R_xlen_t j = column_of(t, (*position)++, parent, member.key, member.length, &frame);
        if (j < 0) continue;
        // Depth as the list reader counts it: an object's members are one
        // level inside it.
        if (t->meta[meta_flatten] && value.op == ks_op_object && value.count > 0) {
            // An object too deep for the list reader is refused as it
            // refuses it, though flattening makes no list of it.
            if (depth + 1 >= ks_max_depth) ks_decode_value(member.value, depth + 1, &frame, context);
            add_members(t, &value, j, r, position, &frame, depth + 1, context);
        } else {
            store(t, j, r, member.value, depth + 1, &frame, context);
        }
    }
}

// Adds a record (an object) as the next row. at names the record, which
// lies within depth containers.
void add_record(table *t, const unsigned char *tape, const path_frame *at, int depth,
                ks_decode_context *context) {
    ks_item record = ks_read_item(tape);
    // A row as an array (CDISC Dataset-JSON's rows): its values are the
    // declared columns, by position.
    if (record.op == ks_op_array && t->meta[meta_fixed]) {
        add_values(t, &record, at, depth, context);
        return;
    }
    if (record.op != ks_op_object) {
        char message[128];
        snprintf(message, sizeof message, "a data frame row must be a JSON object, found %s",
                 record.op == ks_op_array ? "an array" : describe(kind_of_value(&record)));
        ks_stop_parse_error(message, -1, -1, -1, "not_an_object", ks_json_pointer(at));
    }
    ensure_row(t);
    R_xlen_t r = t->meta[meta_rows];
    R_xlen_t position = 0;
    add_members(t, &record, -1, r, &position, at, depth, context);
    t->meta[meta_rows] = static_cast<int>(r + 1);
}

// Adds the record of one text: the part the reader's pointer names.
void add_text(table *t, const unsigned char *root, ks_decode_context *context) {
    const path_frame *place;
    int depth;
    const unsigned char *record = ks_reader_root(root, context, &place, &depth);
    add_record(t, record, place, depth, context);
}

// Loads one text on R's thread and adds its record.
void add_loaded(table *t, const unsigned char *text, size_t length, bool may_hold_nul,
                ks_decode_context *context) {
    json_t *root = ks_load(text, length, may_hold_nul, context->holder);
    add_text(t, ks_tape_of_held(root, context->holder, context->tape), context);
    ks_tape_let_go(context->tape);
}

table open_table(SEXP builder) {
    if (TYPEOF(builder) != VECSXP || XLENGTH(builder) != builder_slots)
        Rf_error("internal: not a table builder");
    table t{builder, INTEGER(VECTOR_ELT(builder, slot_meta)), nullptr, {}, nullptr, nullptr, {}, {}, {}, {}};
    for (R_xlen_t s = 0; s < builder_slots; s++)
        t.slots[s] = VECTOR_ELT(builder, s);
    t.kinds = INTEGER(t.slots[slot_kinds]);
    if (XLENGTH(t.slots[slot_forms]) > 0) t.forms = INTEGER(t.slots[slot_forms]);
    for (R_xlen_t i = 0; i < positions_kept && i < XLENGTH(t.slots[slot_order_keys]); i++)
        remember_position(&t, i);
    return t;
}

} // namespace

bool ks_form_value(const ks_block_form *form, const char *text, size_t length, std::uint64_t *bits) {
    static_assert(static_cast<int>(ks_form_date) == form_date &&
                  static_cast<int>(ks_form_datetime) == form_datetime &&
                  static_cast<int>(ks_form_factor) == form_factor);
    double d;
    switch (form->form) {
    case ks_form_date: {
        long long days;
        if (length != 10 || !iso_date(text, length, &days)) return false;
        d = static_cast<double>(days);
        break;
    }
    case ks_form_datetime:
        if (!iso_datetime(text, length, &d)) return false;
        break;
    case ks_form_factor:
        for (size_t h = ks_key_hash(text, length) & form->index_mask; form->index[h] >= 0;
             h = (h + 1) & form->index_mask) {
            int k = form->index[h];
            if (form->level_lengths[k] == length && memcmp(form->levels[k], text, length) == 0) {
                json_int_t code = k + 1;
                memcpy(bits, &code, sizeof code);
                return true;
            }
        }
        return false;
    default:
        return false;
    }
    memcpy(bits, &d, sizeof d);
    return true;
}

// A builder for a table: with columns (a named list of prototypes: logical(),
// integer(), double(), character(), list()) exactly those columns; else
// flattened when flatten is TRUE. A builder given as names_of lends the new
// one its columns' names and paths, none of its values, so that a check of
// chunk after chunk refuses a flattened name made twice as one table does.
SEXP ks_table_new(SEXP columns, SEXP flatten, SEXP names_of) {
    SEXP builder = Rf_protect(Rf_allocVector(VECSXP, builder_slots));
    SET_VECTOR_ELT(builder, slot_meta, Rf_allocVector(INTSXP, meta_fields));
    memset(INTEGER(VECTOR_ELT(builder, slot_meta)), 0, sizeof(int) * meta_fields);
    SET_VECTOR_ELT(builder, slot_names, Rf_allocVector(STRSXP, 8));
    SET_VECTOR_ELT(builder, slot_values, Rf_allocVector(VECSXP, 8));
    SET_VECTOR_ELT(builder, slot_flags, Rf_allocVector(VECSXP, 8));
    SET_VECTOR_ELT(builder, slot_kinds, Rf_allocVector(INTSXP, 8));
    SEXP order_keys = Rf_allocVector(STRSXP, 8);
    SET_VECTOR_ELT(builder, slot_order_keys, order_keys);
    for (R_xlen_t i = 0; i < 8; i++)
        SET_STRING_ELT(order_keys, i, NA_STRING);
    SET_VECTOR_ELT(builder, slot_order, Rf_allocVector(INTSXP, 8));
    SEXP strings = Rf_allocVector(STRSXP, 8 * strings_kept);
    SET_VECTOR_ELT(builder, slot_strings, strings);
    for (R_xlen_t i = 0; i < 8 * strings_kept; i++)
        SET_STRING_ELT(strings, i, NA_STRING);
    SEXP index = Rf_allocVector(INTSXP, 16);
    SET_VECTOR_ELT(builder, slot_index, index);
    for (R_xlen_t i = 0; i < 16; i++)
        INTEGER(index)[i] = -1;
    SET_VECTOR_ELT(builder, slot_parents, Rf_allocVector(INTSXP, 8));
    R_xlen_t declared = columns == R_NilValue ? 0 : XLENGTH(columns);
    SEXP forms = Rf_allocVector(INTSXP, 0);
    SET_VECTOR_ELT(builder, slot_forms, forms);
    SET_VECTOR_ELT(builder, slot_prototypes, Rf_allocVector(VECSXP, declared));
    SEXP levels = Rf_allocVector(VECSXP, declared);
    SET_VECTOR_ELT(builder, slot_levels, levels);
    for (R_xlen_t j = 0; j < declared; j++) {
        SEXP prototype = VECTOR_ELT(columns, j);
        int form = Rf_inherits(prototype, "Date")      ? form_date
                   : Rf_inherits(prototype, "POSIXct") ? form_datetime
                   : Rf_inherits(prototype, "factor")  ? form_factor
                                                       : form_plain;
        if (form == form_plain) continue;
        if (XLENGTH(forms) == 0) {
            forms = Rf_allocVector(INTSXP, declared);
            SET_VECTOR_ELT(builder, slot_forms, forms);
            memset(INTEGER(forms), 0, sizeof(int) * static_cast<size_t>(declared));
        }
        INTEGER(forms)[j] = form;
        SET_VECTOR_ELT(VECTOR_ELT(builder, slot_prototypes), j, prototype);
        if (form != form_factor) continue;
        // Labels are compared with the text's UTF-8 bytes.
        SEXP given = Rf_getAttrib(prototype, R_LevelsSymbol);
        R_xlen_t n = TYPEOF(given) == STRSXP ? XLENGTH(given) : 0;
        // The levels, and an index of them by their bytes' hash, so that a
        // label is found at once however many levels there are.
        SEXP entry = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(levels, j, entry);
        SEXP utf8_levels = SET_VECTOR_ELT(entry, 0, Rf_allocVector(STRSXP, n));
        R_xlen_t size = 2;
        while (size < 2 * n)
            size *= 2;
        SEXP index = SET_VECTOR_ELT(entry, 1, Rf_allocVector(INTSXP, size));
        for (R_xlen_t h = 0; h < size; h++)
            INTEGER(index)[h] = -1;
        auto mask = static_cast<size_t>(size - 1);
        for (R_xlen_t k = 0; k < n; k++) {
            SEXP level = STRING_ELT(given, k);
            ks_text utf8;
            if (level == NA_STRING || Rf_getCharCE(level) == CE_BYTES || !ks_utf8_text(level, &utf8) ||
                utf8.length > INT_MAX)
                Rf_error("the levels of a factor in `columns` must be text that can be converted to UTF-8");
            SET_STRING_ELT(utf8_levels, k,
                           Rf_mkCharLenCE(utf8.bytes, static_cast<int>(utf8.length), CE_UTF8));
            // The first of equal levels keeps the place a label finds first.
            size_t h = ks_key_hash(utf8.bytes, utf8.length) & mask;
            while (INTEGER(index)[h] >= 0)
                h = (h + 1) & mask;
            INTEGER(index)[h] = static_cast<int>(k);
        }
    }
    table t = open_table(builder);
    t.meta[meta_flatten] = Rf_asLogical(flatten) == TRUE;
    if (t.meta[meta_flatten] && columns != R_NilValue) Rf_error("internal: flatten with columns");
    if (names_of != R_NilValue) {
        table lent = open_table(names_of);
        for (R_xlen_t j = 0; j < lent.meta[meta_columns]; j++) {
            add_column(&t, STRING_ELT(slot(&lent, slot_names), j), column_kind::none);
            INTEGER(slot(&t, slot_parents))[j] = INTEGER(slot(&lent, slot_parents))[j];
        }
    }
    if (columns != R_NilValue) {
        SEXP names = Rf_getAttrib(columns, R_NamesSymbol);
        for (R_xlen_t j = 0; j < XLENGTH(columns); j++) {
            column_kind kind;
            switch (TYPEOF(VECTOR_ELT(columns, j))) {
            case LGLSXP:
                kind = column_kind::logical;
                break;
            case INTSXP:
                kind = column_kind::integer;
                break;
            case REALSXP:
                kind = column_kind::real;
                break;
            case STRSXP:
                kind = column_kind::string;
                break;
            default:
                kind = column_kind::list;
            }
            // Keys are UTF-8, and so are the names they are compared with,
            // whatever encoding the caller's names were typed in.
            SEXP name = STRING_ELT(names, j);
            ks_text utf8;
            if (Rf_getCharCE(name) == CE_BYTES || !ks_utf8_text(name, &utf8) || utf8.length > INT_MAX)
                Rf_error("the names of `columns` must be text that can be converted to UTF-8");
            name = Rf_protect(Rf_mkCharLenCE(utf8.bytes, static_cast<int>(utf8.length), CE_UTF8));
            add_column(&t, name, kind);
            Rf_unprotect(1);
        }
        t.meta[meta_fixed] = 1;
    }
    Rf_unprotect(1);
    return builder;
}

namespace {

// A big column as the caller asked: every integer's digits, or integer64
// (whose NA marker no value holds: the reader refused it).
SEXP big_column(SEXP bits, SEXP present, int bigint) {
    R_xlen_t n = XLENGTH(bits);
    if (static_cast<ks_bigint>(bigint) == ks_bigint::integer64) {
        Rf_setAttrib(bits, R_ClassSymbol, Rf_mkString("integer64"));
        return bits;
    }
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t r = 0; r < n; r++) {
        long long v = integer64_of(REAL(bits)[r]);
        if (RAW(present)[r] == 0) {
            SET_STRING_ELT(out, r, NA_STRING);
            continue;
        }
        char digits[24];
        snprintf(digits, sizeof digits, "%lld", v);
        SET_STRING_ELT(out, r, Rf_mkCharCE(digits, CE_UTF8));
    }
    Rf_unprotect(1);
    return out;
}

// Puts column j, then its members' columns, into order from *shown on; a
// column each of whose values was an object with members (or null) has
// nothing of its own to show. children and siblings link each column's
// members in the order they came.
void show_columns(const table *t, R_xlen_t j, const R_xlen_t *children, const R_xlen_t *siblings,
                  R_xlen_t *order, R_xlen_t *shown) {
    if (children[j] < 0 || kind_of(t, j) != column_kind::none) order[(*shown)++] = j;
    for (R_xlen_t c = children[j]; c >= 0; c = siblings[c])
        show_columns(t, c, children, siblings, order, shown);
}

// The columns the data frame shows, in its order: a flattened object's
// members follow the column of its name, as jsonlite's flatten puts them.
// Returns how many; without flattening, all in the order they came.
R_xlen_t shown_columns(const table *t, R_xlen_t *order) {
    R_xlen_t n = t->meta[meta_columns];
    auto *children = reinterpret_cast<R_xlen_t *>(R_alloc(n > 0 ? 3 * n : 1, sizeof(R_xlen_t)));
    R_xlen_t *siblings = children + n, *last = children + 2 * n;
    for (R_xlen_t j = 0; j < n; j++) {
        children[j] = siblings[j] = -1;
        R_xlen_t p = parent_of(t, j);
        if (p < 0) continue;
        if (children[p] < 0)
            children[p] = j;
        else
            siblings[last[p]] = j;
        last[p] = j;
    }
    R_xlen_t shown = 0;
    for (R_xlen_t j = 0; j < n; j++)
        if (parent_of(t, j) < 0) show_columns(t, j, children, siblings, order, &shown);
    return shown;
}

} // namespace

// The builder's rows as a data frame: names, automatic row names.
SEXP ks_table_finish(SEXP builder) {
    table t = open_table(builder);
    R_xlen_t rows = t.meta[meta_rows];
    auto *order = reinterpret_cast<R_xlen_t *>(R_alloc(t.meta[meta_columns] + 1, sizeof(R_xlen_t)));
    R_xlen_t n = shown_columns(&t, order);
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; k++) {
        R_xlen_t j = order[k];
        SET_STRING_ELT(names, k, STRING_ELT(slot(&t, slot_names), j));
        column_kind kind = kind_of(&t, j);
        SEXP values = VECTOR_ELT(slot(&t, slot_values), j);
        SEXP column;
        if (kind == column_kind::none) {
            column = Rf_allocVector(LGLSXP, rows);
            for (R_xlen_t r = 0; r < rows; r++)
                LOGICAL(column)[r] = NA_LOGICAL;
        } else if (values == R_NilValue) {
            column = Rf_allocVector(sexp_type(kind), rows);
        } else if (XLENGTH(values) != rows) {
            column = Rf_xlengthgets(values, rows);
        } else {
            column = values;
        }
        SET_VECTOR_ELT(out, k, column);
        // A column with a form is its prototype's class: Date, POSIXct and
        // its time zone, factor and its levels.
        if (j < XLENGTH(slot(&t, slot_prototypes)) && VECTOR_ELT(slot(&t, slot_prototypes), j) != R_NilValue)
            Rf_copyMostAttrib(VECTOR_ELT(slot(&t, slot_prototypes), j), column);
        if (kind == column_kind::big)
            SET_VECTOR_ELT(out, k, big_column(column, VECTOR_ELT(slot(&t, slot_flags), j),
                                              t.meta[meta_bigint]));
        // The builder lets go of what the data frame now holds.
        SET_VECTOR_ELT(slot(&t, slot_values), j, R_NilValue);
        SET_VECTOR_ELT(slot(&t, slot_flags), j, R_NilValue);
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    // Automatic row names in R's compact form; none for no rows.
    SEXP row_names = Rf_protect(Rf_allocVector(INTSXP, rows > 0 ? 2 : 0));
    if (rows > 0) {
        INTEGER(row_names)[0] = NA_INTEGER;
        INTEGER(row_names)[1] = -static_cast<int>(rows);
    }
    Rf_setAttrib(out, R_RowNamesSymbol, row_names);
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("data.frame"));
    Rf_unprotect(3);
    return out;
}

namespace {

struct element_rows {
    table *t;
    ks_decode_context *context;
};
static_assert(std::is_trivially_destructible_v<element_rows>);

// An element of a root array split into its elements, as the whole document's
// conversion names it.
void add_element(void *data, size_t i, const unsigned char *root) {
    auto *job = static_cast<element_rows *>(data);
    path_frame element{nullptr, nullptr, i};
    job->t->meta[meta_current] = static_cast<int>(i);
    add_record(job->t, root, &element, 1, job->context);
}

// The rows of a root array split into its elements, or R's NULL when the whole
// document is to be read instead (and refused, if anything was).
int split_from_blocks(table *t, ks_decode_context *context, const ks_span *spans, size_t n, int threads);

SEXP split_table(SEXP columns, SEXP flatten, const ks_document *doc, ks_decode_context *context) {
    ks_tape *spans;
    Rf_protect(ks_tape_holder(&spans));
    size_t n = 0;
    if (!ks_split_array(doc->text, doc->length, doc->raw_input, spans) ||
        (n = spans->used / sizeof(ks_span)) > INT_MAX / 2) {
        Rf_unprotect(1);
        return R_NilValue;
    }
    SEXP builder = Rf_protect(ks_table_new(columns, flatten, R_NilValue));
    table t = open_table(builder);
    t.meta[meta_bigint] = static_cast<int>(context->bigint);
    reserve(&t, static_cast<R_xlen_t>(n));
    element_rows job{&t, context};
    SEXP out = R_NilValue;
    const auto *elements = reinterpret_cast<const ks_span *>(spans->bytes);
    int blocks = split_from_blocks(&t, context, elements, n, doc->workers);
    if (blocks == 1 || (blocks < 0 && ks_convert_split(elements, n, doc->workers, add_element, &job)))
        out = ks_table_finish(builder);
    Rf_unprotect(2);
    return out;
}

} // namespace

// One document, an array of objects, as a data frame. A refusal names the
// element by its JSON Pointer. A root array of some size is split into its
// elements, read by `threads` workers.
SEXP ks_table_document(SEXP x, SEXP columns, SEXP bigint, SEXP threads, SEXP at, SEXP flatten) {
    ks_decode_context context;
    ks_document doc;
    Rf_protect(ks_open_document(x, bigint, threads, at, &context, &doc));
    if (doc.split) {
        SEXP out = split_table(columns, flatten, &doc, &context);
        if (out != R_NilValue) {
            Rf_unprotect(1);
            return out;
        }
    }
    SEXP builder = Rf_protect(ks_table_new(columns, flatten, R_NilValue));
    table t = open_table(builder);
    t.meta[meta_bigint] = static_cast<int>(context.bigint);
    json_t *whole = ks_load(doc.text, doc.length, doc.raw_input, context.holder);
    const path_frame *place;
    int depth;
    const unsigned char *root =
        ks_reader_root(ks_tape_of_held(whole, context.holder, context.tape), &context, &place, &depth);
    ks_item array = ks_read_item(root);
    if (array.op != ks_op_array) {
        char message[128];
        snprintf(message, sizeof message,
                 "a data frame is read from a JSON array of objects, found %s",
                 array.op == ks_op_object ? "an object" : describe(kind_of_value(&array)));
        ks_stop_parse_error(message, -1, -1, -1, "not_an_array", ks_json_pointer(place));
    }
    size_t n = array.count;
    // Columns made at their final length are never copied to grow or to
    // be cut.
    if (n > INT_MAX / 2) Rf_error("a data frame cannot hold more than 2^30 rows here");
    reserve(&t, static_cast<R_xlen_t>(n));
    const unsigned char *next = array.first;
    for (size_t i = 0; i < n; i++) {
        path_frame element{place, nullptr, i};
        t.meta[meta_current] = static_cast<int>(i);
        add_record(&t, next, &element, depth + 1, &context);
        next = ks_read_item(next).next;
    }
    ks_tape_let_go(context.tape);
    SEXP out = ks_table_finish(builder);
    Rf_unprotect(2);
    return out;
}

// Records, one JSON text each (a character vector, or a list of strings and
// raw vectors), as the rows of a data frame. The builder's current record
// names a failing one.
namespace {

// Adds loaded trees as rows; a refusal names the record it is at.
struct rows_job {
    table *t;
    ks_decode_context *context;
    long *starts;   // where each line starts, or nullptr
    R_xlen_t first; // the record of the first text loaded
};
static_assert(std::is_trivially_destructible_v<rows_job>);

void at_record(void *data, size_t i) {
    auto *job = static_cast<rows_job *>(data);
    job->t->meta[meta_current] = static_cast<int>(job->first + static_cast<R_xlen_t>(i));
    if (job->starts != nullptr) job->t->meta[meta_offset] = static_cast<int>(job->starts[i]);
}

void add_row(void *data, size_t i, const unsigned char *root) {
    auto *job = static_cast<rows_job *>(data);
    at_record(data, i);
    add_text(job->t, root, job->context);
}

// An element of a split root array loaded and added on this thread, as
// add_element adds it from a worker's tape.
void add_element_of(rows_job *job, const ks_span *span, size_t i) {
    ks_decode_context *context = job->context;
    json_t *root = ks_load(span->text, span->length, span->may_hold_nul, context->holder);
    path_frame element{nullptr, nullptr, i};
    job->t->meta[meta_current] = static_cast<int>(i);
    add_record(job->t, ks_tape_of_held(root, context->holder, context->tape), &element, 1, context);
    ks_tape_let_go(context->tape);
}

// Rows from typed column blocks that workers made (columns.cpp): each
// block's columns are found once, and their values stored as store() stores
// the same values from a tape, type rule and all, in the order of records;
// each distinct string of a block is made once.
struct block_cells {
    const ks_block *b;
    SEXP made;     // the block's strings made so far
    bool *is_made;
    rows_job *job;
    size_t first;  // the task's first text
    bool elements; // the texts are elements of a root array
};
static_assert(std::is_trivially_destructible_v<block_cells>);

value_kind kind_of_tag(unsigned char tag) {
    switch (tag) {
    case ks_cell_null:
        return value_kind::null;
    case ks_cell_false:
    case ks_cell_true:
        return value_kind::boolean;
    case ks_cell_integer:
        return value_kind::integer;
    case ks_cell_wide:
        return value_kind::wide_integer;
    case ks_cell_huge:
        return value_kind::huge;
    case ks_cell_real:
        return value_kind::real;
    case ks_cell_string:
        return value_kind::string;
    default:
        return value_kind::other;
    }
}

SEXP block_string(block_cells *cells, std::uint64_t s) {
    if (!cells->is_made[s]) {
        const ks_block *b = cells->b;
        const char *text = reinterpret_cast<const char *>(b->bytes.bytes) + b->starts[s];
        SET_STRING_ELT(cells->made, static_cast<R_xlen_t>(s),
                       Rf_mkCharLenCE(text, static_cast<int>(b->starts[s + 1] - b->starts[s]), CE_UTF8));
        cells->is_made[s] = true;
    }
    return STRING_ELT(cells->made, static_cast<R_xlen_t>(s));
}

// A cell of a list column: what the list reader gives for the value.
SEXP block_cell(table *t, const ks_block_column *c, size_t row, block_cells *cells) {
    std::uint64_t bits = c->values[row];
    json_int_t i;
    double d;
    memcpy(&i, &bits, sizeof i);
    memcpy(&d, &bits, sizeof d);
    switch (c->tags[row]) {
    case ks_cell_null:
        return R_NilValue;
    case ks_cell_false:
        return Rf_ScalarLogical(0);
    case ks_cell_true:
        return Rf_ScalarLogical(1);
    case ks_cell_integer:
        return Rf_ScalarInteger(static_cast<int>(i));
    case ks_cell_wide:
        return Rf_ScalarReal(static_cast<double>(i));
    case ks_cell_huge:
        return ks_wide_integer(i, nullptr, static_cast<ks_bigint>(t->meta[meta_bigint]));
    case ks_cell_real:
        return Rf_ScalarReal(d);
    case ks_cell_string:
        return Rf_ScalarString(block_string(cells, bits));
    default: {
        at_record(cells->job, cells->first + row);
        // Placed and as deep as the tape road has it: a member of a text's
        // root, or of an element one level inside the document's (a cell
        // the list reader would refuse is left to the tape road).
        path_frame element{nullptr, nullptr, cells->first + row};
        path_frame frame{cells->elements ? &element : nullptr,
                         reinterpret_cast<const char *>(cells->b->keys.bytes) + c->key, 0};
        return ks_decode_value(cells->b->cells.bytes + bits, c->depth, &frame, cells->job->context);
    }
    }
}

void store_cell(table *t, R_xlen_t j, R_xlen_t r, const ks_block_column *c, size_t row,
                block_cells *cells) {
    unsigned char tag = c->tags[row];
    value_kind value = kind_of_tag(tag);
    column_kind kind = kind_of(t, j);
    if (value == value_kind::null && kind != column_kind::list) return; // NA already
    if (!fits(kind, value)) {
        // The rows before this one are the column's so far.
        int rows = t->meta[meta_rows];
        t->meta[meta_rows] = static_cast<int>(r);
        kind = widen(t, j, kind, value);
        t->meta[meta_rows] = rows;
    }
    SEXP values = VECTOR_ELT(slot(t, slot_values), j);
    std::uint64_t bits = c->values[row];
    json_int_t i;
    memcpy(&i, &bits, sizeof i);
    switch (kind) {
    case column_kind::logical:
        LOGICAL(values)[r] = tag == ks_cell_true;
        return;
    case column_kind::integer:
        INTEGER(values)[r] = static_cast<int>(i);
        return;
    case column_kind::real: {
        if (tag == ks_cell_real) {
            memcpy(REAL(values) + r, &bits, sizeof bits);
            return;
        }
        REAL(values)[r] = static_cast<double>(i);
        if (!t->meta[meta_fixed]) {
            SEXP flags = VECTOR_ELT(slot(t, slot_flags), j);
            if (flags == R_NilValue) {
                flags = resized_flags(R_NilValue, 0, t->meta[meta_capacity]);
                SET_VECTOR_ELT(slot(t, slot_flags), j, flags);
            }
            RAW(flags)[r] = value == value_kind::integer ? 1 : 2;
        }
        return;
    }
    case column_kind::string:
        SET_STRING_ELT(values, r, block_string(cells, bits));
        return;
    case column_kind::big:
        REAL(values)[r] = integer64_bits(static_cast<long long>(i));
        RAW(VECTOR_ELT(slot(t, slot_flags), j))[r] = 1;
        return;
    default:
        SET_VECTOR_ELT(values, r, block_cell(t, c, row, cells));
        return;
    }
}

// Whether the table takes the block whole: nothing in it is refused. Finds
// each of its columns in the table (-1: none yet).
bool block_fits(const table *t, const ks_block *b, R_xlen_t *map, const ks_decode_context *context) {
    if (!b->whole || t->meta[meta_rows] + static_cast<double>(b->rows) > INT_MAX / 2) return false;
    for (size_t c = 0; c < b->columns; c++) {
        const ks_block_column *col = b->cols + c;
        map[c] = find_column(t, reinterpret_cast<const char *>(b->keys.bytes) + col->key, col->key_length);
        // A flattened path the table has under another parent (a key that
        // holds a dot) is refused by the tape road; a parent new to the
        // table is no column's yet.
        R_xlen_t parent = col->parent < 0 ? -1 : map[col->parent] >= 0 ? map[col->parent] : -2;
        if (map[c] >= 0 && parent_of(t, map[c]) != parent) return false;
        if (col->seen & (1u << ks_cell_huge)) {
            if (context->bigint == ks_bigint::refuse ||
                (context->bigint == ks_bigint::integer64 && col->smallest == na_integer64))
                return false;
        }
        if (!t->meta[meta_fixed] || map[c] < 0) continue;
        for (unsigned tag = ks_cell_false; tag <= ks_cell_other; tag++)
            if ((col->seen & (1u << tag)) && !fits(kind_of(t, map[c]), kind_of_tag(static_cast<unsigned char>(tag))))
                return false;
    }
    return true;
}

void add_block(table *t, const ks_block *b, R_xlen_t *map, block_cells *cells) {
    R_xlen_t base = t->meta[meta_rows], need = base + static_cast<R_xlen_t>(b->rows);
    R_xlen_t capacity = t->meta[meta_capacity];
    if (need > capacity) {
        // Room for the whole block, however few rows the first one held.
        R_xlen_t grown = capacity < 1024 ? 1024 : 2 * capacity;
        reserve(t, need > grown ? need : grown);
    }
    for (size_t c = 0; c < b->columns; c++) {
        const ks_block_column *col = b->cols + c;
        R_xlen_t j = map[c];
        if (j < 0) {
            if (t->meta[meta_fixed]) continue;
            SEXP name = Rf_protect(Rf_mkCharLenCE(reinterpret_cast<const char *>(b->keys.bytes) + col->key,
                                                  static_cast<int>(col->key_length), CE_UTF8));
            j = add_column(t, name, column_kind::none);
            Rf_unprotect(1);
            // Parents come before their members in a block.
            INTEGER(slot(t, slot_parents))[j] = col->parent < 0 ? -1 : static_cast<int>(map[col->parent]);
            map[c] = j;
        }
        for (size_t row = 0; row < b->rows; row++)
            if (col->tags[row] != ks_cell_missing) store_cell(t, j, base + static_cast<R_xlen_t>(row), col, row, cells);
    }
    t->meta[meta_rows] = static_cast<int>(need);
}

// What the workers make the blocks of a table with (R_alloc memory, copied
// from the builder, which workers never read): flattening, the pointer, and
// each column of a form with its name and levels. depth: the containers a
// text's root lies within.
const ks_block_options *block_options_of(const table *t, const ks_decode_context *context, int depth) {
    auto *o = reinterpret_cast<ks_block_options *>(R_alloc(1, sizeof(ks_block_options)));
    *o = {t->meta[meta_flatten] != 0, context->at, nullptr, 0, depth, nullptr, nullptr, 0, false};
    if (context->at != nullptr) o->depth += static_cast<int>(context->at->count);
    if (t->meta[meta_fixed]) {
        auto declared = static_cast<size_t>(t->meta[meta_columns]);
        auto **names = reinterpret_cast<const char **>(R_alloc(declared + 1, sizeof(char *)));
        auto *lengths = reinterpret_cast<size_t *>(R_alloc(declared + 1, sizeof(size_t)));
        for (size_t j = 0; j < declared; j++) {
            SEXP name = STRING_ELT(slot(t, slot_names), static_cast<R_xlen_t>(j));
            lengths[j] = static_cast<size_t>(LENGTH(name));
            char *bytes = R_alloc(lengths[j] + 1, 1);
            memcpy(bytes, R_CHAR(name), lengths[j] + 1);
            names[j] = bytes;
        }
        o->names = names;
        o->name_lengths = lengths;
        o->n_names = declared;
    }
    if (t->forms == nullptr) return o;
    R_xlen_t declared = XLENGTH(slot(t, slot_forms));
    auto *forms =
        reinterpret_cast<ks_block_form *>(R_alloc(static_cast<size_t>(declared), sizeof(ks_block_form)));
    for (R_xlen_t j = 0; j < declared; j++) {
        if (t->forms[j] == form_plain) continue;
        ks_block_form *f = forms + o->n_forms++;
        SEXP name = STRING_ELT(slot(t, slot_names), j);
        auto n = static_cast<size_t>(LENGTH(name));
        char *bytes = R_alloc(n + 1, 1);
        memcpy(bytes, R_CHAR(name), n + 1);
        *f = {bytes, n, static_cast<ks_column_form>(t->forms[j]), nullptr, nullptr, nullptr, 0};
        if (t->forms[j] != form_factor) continue;
        SEXP entry = VECTOR_ELT(slot(t, slot_levels), j);
        SEXP levels = VECTOR_ELT(entry, 0), index = VECTOR_ELT(entry, 1);
        auto k = static_cast<size_t>(XLENGTH(levels));
        auto **texts = reinterpret_cast<const char **>(R_alloc(k + 1, sizeof(char *)));
        auto *lengths = reinterpret_cast<size_t *>(R_alloc(k + 1, sizeof(size_t)));
        for (size_t l = 0; l < k; l++) {
            SEXP level = STRING_ELT(levels, static_cast<R_xlen_t>(l));
            lengths[l] = static_cast<size_t>(LENGTH(level));
            char *text = R_alloc(lengths[l] + 1, 1);
            memcpy(text, R_CHAR(level), lengths[l] + 1);
            texts[l] = text;
        }
        auto size = static_cast<size_t>(XLENGTH(index));
        auto *slots = reinterpret_cast<int *>(R_alloc(size, sizeof(int)));
        memcpy(slots, INTEGER(index), size * sizeof(int));
        f->levels = texts;
        f->level_lengths = lengths;
        f->index = slots;
        f->index_mask = size - 1;
    }
    o->forms = forms;
    return o;
}

struct block_run {
    ks_pool *p;
    rows_job *job;
    const ks_span *spans;
    size_t n;
    bool elements;
};
static_assert(std::is_trivially_destructible_v<block_run>);

SEXP take_blocks(void *data) {
    auto *run = static_cast<block_run *>(data);
    table *t = run->job->t;
    size_t tasks = (run->n + ks_task_texts - 1) / ks_task_texts;
    for (size_t k = 0; k < tasks; k++) {
        const ks_block *b = ks_pool_block(run->p, k, ks_look_for_interrupt);
        R_CheckUserInterrupt();
        const void *scratch = vmaxget();
        auto *map = reinterpret_cast<R_xlen_t *>(R_alloc(b->columns + 1, sizeof(R_xlen_t)));
        size_t first = k * ks_task_texts;
        if (block_fits(t, b, map, run->job->context)) {
            block_cells cells{b, Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(b->strings))),
                              reinterpret_cast<bool *>(R_alloc(b->strings + 1, sizeof(bool))), run->job, first,
                              run->elements};
            memset(cells.is_made, 0, b->strings + 1);
            add_block(t, b, map, &cells);
            Rf_unprotect(1);
        } else {
            // Read again on this thread by the tape road, which gives the
            // refusal, or the values, as one thread does.
            size_t end = first + ks_task_texts < run->n ? first + ks_task_texts : run->n;
            for (size_t i = first; i < end; i++) {
                if (run->elements) {
                    add_element_of(run->job, run->spans + i, i);
                    continue;
                }
                at_record(run->job, i);
                add_loaded(t, run->spans[i].text, run->spans[i].length, run->spans[i].may_hold_nul,
                           run->job->context);
            }
        }
        vmaxset(scratch);
        ks_pool_task_done(run->p, k);
    }
    return R_NilValue;
}

bool rows_from_blocks(rows_job *job, const ks_span *spans, size_t n, int threads, bool elements);

struct split_blocks {
    rows_job *job;
    const ks_span *spans;
    size_t n;
    int threads;
    bool taken;
};
static_assert(std::is_trivially_destructible_v<split_blocks>);

SEXP split_body(void *data) {
    auto *s = static_cast<split_blocks *>(data);
    s->taken = rows_from_blocks(s->job, s->spans, s->n, s->threads, true);
    return R_NilValue;
}

SEXP split_refused(SEXP, void *data) {
    *static_cast<bool *>(data) = true;
    return R_NilValue;
}

void end_blocks(void *data) {
    auto *run = static_cast<block_run *>(data);
    ks_pool_end(run->p);
    run->p = nullptr;
}

// The rows of spans[0, n) from blocks made by `threads` workers; false when
// they are too few for the workers, or the workers cannot start.
bool rows_from_blocks(rows_job *job, const ks_span *spans, size_t n, int threads, bool elements) {
    if (n <= ks_task_texts || threads < 2) return false;
    const ks_block_options *options = block_options_of(job->t, job->context, elements ? 1 : 0);
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    block_run run{ks_pool_start_blocks(spans, n, threads, options), job, spans, n, elements};
    if (run.p == nullptr) {
        Rf_unprotect(1);
        return false;
    }
    ks_run_stopping(cont, take_blocks, end_blocks, &run);
    Rf_unprotect(1);
    ks_pool_end(run.p);
    return true;
}

// The elements of a split root array as rows from blocks: 1 when taken, 0
// when refused (the caller reads the whole document again, as the tape
// road's refusal has it read), -1 when left to the tape road.
int split_from_blocks(table *t, ks_decode_context *context, const ks_span *spans, size_t n, int threads) {
    rows_job job{t, context, nullptr, 0};
    split_blocks s{&job, spans, n, threads, false};
    bool refused = false;
    R_tryCatchError(split_body, &s, split_refused, &refused);
    return refused ? 0 : s.taken ? 1 : -1;
}

} // namespace

SEXP ks_table_each(SEXP builder, SEXP x, SEXP bigint, SEXP threads, SEXP at) {
    if (TYPEOF(x) != STRSXP && TYPEOF(x) != VECSXP)
        ks_stop_parse_error("input must be a character vector or a list", -1, -1, -1,
                            "invalid_input", nullptr);
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, bigint, at);
    table t = open_table(builder);
    t.meta[meta_bigint] = static_cast<int>(context.bigint);
    // One row per text: each column is made once, at its length.
    if (t.meta[meta_rows] + XLENGTH(x) > INT_MAX / 2)
        Rf_error("a data frame cannot hold more than 2^30 rows here");
    reserve(&t, t.meta[meta_rows] + XLENGTH(x));
    int workers = ks_threads_arg(threads);
    if (workers > 1) {
        rows_job job{&t, &context, nullptr, 0};
        for (R_xlen_t from = 0; from < XLENGTH(x); from += ks_texts_at_once) {
            job.first = from;
            R_CheckUserInterrupt();
            const void *scratch = vmaxget();
            R_xlen_t n = XLENGTH(x) - from < ks_texts_at_once ? XLENGTH(x) - from : ks_texts_at_once;
            auto *spans = reinterpret_cast<ks_span *>(R_alloc(static_cast<size_t>(n), sizeof(ks_span)));
            // An element that cannot be read is refused in its turn, after
            // the elements before it, as one thread refuses it.
            R_xlen_t ready = 0;
            while (ready < n && ks_element_span(x, from + ready, spans + ready))
                ready++;
            if (!rows_from_blocks(&job, spans, static_cast<size_t>(ready), workers, false))
                ks_load_on_threads(spans, static_cast<size_t>(ready), workers, add_row, at_record, &job);
            if (ready < n) {
                at_record(&job, static_cast<size_t>(ready));
                ks_stop_element(x, from + ready);
            }
            vmaxset(scratch);
        }
        Rf_unprotect(1);
        return R_NilValue;
    }
    for (R_xlen_t i = 0; i < XLENGTH(x); i++) {
        t.meta[meta_current] = static_cast<int>(i);
        const unsigned char *text;
        size_t length;
        bool raw_input = false;
        if (TYPEOF(x) == STRSXP)
            ks_string_input(STRING_ELT(x, i), &text, &length);
        else
            raw_input = ks_input_bytes(VECTOR_ELT(x, i), &text, &length);
        add_loaded(&t, text, length, raw_input, &context);
    }
    Rf_unprotect(1);
    return R_NilValue;
}

struct ks_table_rows {
    table t;
    ks_decode_context *context;
};
static_assert(std::is_trivially_destructible_v<ks_table_rows>);

ks_table_rows *ks_table_open_rows(SEXP builder, ks_decode_context *context) {
    auto *rows = reinterpret_cast<ks_table_rows *>(R_alloc(1, sizeof(ks_table_rows)));
    rows->t = open_table(builder);
    rows->t.meta[meta_bigint] = static_cast<int>(context->bigint);
    rows->context = context;
    return rows;
}

void ks_table_add_row(ks_table_rows *rows, const unsigned char *tape, const path_frame *at, int depth) {
    if (rows->t.meta[meta_rows] >= INT_MAX / 2) Rf_error("a data frame cannot hold more than 2^30 rows here");
    add_record(&rows->t, tape, at, depth, rows->context);
}

const ks_block_options *ks_table_rows_block_options(const ks_table_rows *rows, int depth) {
    return block_options_of(&rows->t, rows->context, depth);
}

double ks_table_rows_count(const ks_table_rows *rows) {
    return rows->t.meta[meta_rows];
}

namespace {

bool rows_block(ks_table_rows *rows, const ks_block *b, size_t first, bool elements) {
    table *t = &rows->t;
    const void *scratch = vmaxget();
    auto *map = reinterpret_cast<R_xlen_t *>(R_alloc(b->columns + 1, sizeof(R_xlen_t)));
    bool fit = block_fits(t, b, map, rows->context);
    if (fit) {
        rows_job job{t, rows->context, nullptr, 0};
        block_cells cells{b, Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(b->strings))),
                          reinterpret_cast<bool *>(R_alloc(b->strings + 1, sizeof(bool))), &job, first,
                          elements};
        memset(cells.is_made, 0, b->strings + 1);
        add_block(t, b, map, &cells);
        Rf_unprotect(1);
    }
    vmaxset(scratch);
    return fit;
}

} // namespace

bool ks_table_rows_block(ks_table_rows *rows, const ks_block *b) {
    return rows_block(rows, b, 0, false);
}

bool ks_table_rows_elements(ks_table_rows *rows, const ks_block *b, size_t first) {
    return rows_block(rows, b, first, true);
}

void ks_table_rows_text(ks_table_rows *rows, const ks_span *span) {
    add_loaded(&rows->t, span->text, span->length, span->may_hold_nul, rows->context);
}

void ks_table_rows_loaded(ks_table_rows *rows, const unsigned char *root) {
    add_text(&rows->t, root, rows->context);
}

void ks_table_rows_reopen(ks_table_rows *rows, SEXP builder) {
    rows->t = open_table(builder);
    rows->t.meta[meta_bigint] = static_cast<int>(rows->context->bigint);
}

// Room for at least rows rows, so that a reader that can tell how many
// rows will come makes each column once.
SEXP ks_table_reserve(SEXP builder, SEXP rows) {
    table t = open_table(builder);
    double n = Rf_asReal(rows);
    if (ISNAN(n) || n < 0 || n > INT_MAX / 2) Rf_error("internal: bad row count to reserve");
    reserve(&t, static_cast<R_xlen_t>(n));
    return R_NilValue;
}

// JSON Lines into a builder: the lines of block[from, size) (the first one
// joined to head), each a record, until the builder holds limit rows.
// Returns the offset where the lines not taken start (size when all were).
// The builder's current record is the line being read, for a refusal.
SEXP ks_table_lines(SEXP builder, SEXP head, SEXP block, SEXP range, SEXP limit, SEXP bigint,
                    SEXP threads, SEXP at) {
    if (TYPEOF(head) != RAWSXP || TYPEOF(block) != RAWSXP || TYPEOF(range) != REALSXP ||
        XLENGTH(range) != 2)
        Rf_error("internal: bad arguments to ks_table_lines");
    size_t from = static_cast<size_t>(REAL(range)[0]), n = static_cast<size_t>(REAL(range)[1]);
    if (n > static_cast<size_t>(XLENGTH(block)) || from > n) Rf_error("internal: bad block range");
    double most = Rf_asReal(limit);
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, bigint, at);
    table t = open_table(builder);
    t.meta[meta_bigint] = static_cast<int>(context.bigint);
    const unsigned char *text = RAW(block);
    size_t head_length = static_cast<size_t>(XLENGTH(head));
    // The lines this call may take: as many as the table has room for, and
    // no more are looked at (a chunked read takes a few lines a call).
    double room = most - t.meta[meta_rows];
    bool first = t.meta[meta_capacity] == 0;
    size_t newlines = first || room > 65536 ? ks_count_newlines(text + from, n - from) : 0;
    // A new table has room for the lines of this block at first (the reader
    // tells it the rest once it has counted them), not a guess that wide
    // records would pay for in every column.
    if (first) {
        bool unended = n > from ? text[n - 1] != '\n' : head_length > 0;
        double lines = static_cast<double>(newlines) + unended;
        if (lines > room) lines = room;
        if (lines >= 1 && lines <= INT_MAX / 2) reserve(&t, static_cast<R_xlen_t>(lines));
    }
    size_t want = room <= 0 ? 0 : room <= 65536 ? static_cast<size_t>(room) : newlines + 1;
    auto *spans = reinterpret_cast<ks_span *>(R_alloc(want ? want : 1, sizeof(ks_span)));
    auto *starts = reinterpret_cast<long *>(R_alloc(want ? want : 1, sizeof(long)));
    size_t lines = want > 0 ? ks_line_spans(head, text, from, n, want, spans, starts) : 0;
    rows_job job{&t, &context, starts, 0};
    int workers = ks_threads_arg(threads);
    if (workers > 1) {
        if (!rows_from_blocks(&job, spans, lines, workers, false))
            ks_load_on_threads(spans, lines, workers, add_row, at_record, &job);
    } else {
        for (size_t i = 0; i < lines; i++) {
            at_record(&job, i);
            add_loaded(&t, spans[i].text, spans[i].length, spans[i].may_hold_nul, &context);
        }
    }
    // Where the lines not taken start: after the last one taken.
    if (lines > 0) {
        const unsigned char *last = text + (starts[lines - 1] < 0 ? 0 : starts[lines - 1]);
        const void *newline = memchr(last, '\n', static_cast<size_t>(text + n - last));
        from = newline ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - text) + 1 : n;
    }
    Rf_unprotect(1);
    return Rf_ScalarReal(static_cast<double>(from < n ? from : n));
}
