/* The floor of kestle's design: Jansson alone, with the same load and dump
 * flags, and none of the conversion to or from R values. Compiled by the
 * benchmark only; not part of the package. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <jansson.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LOAD_FLAGS (JSON_REJECT_DUPLICATES | JSON_DECODE_ANY)
#define DUMP_FLAGS (JSON_COMPACT | JSON_ENCODE_ANY | JSON_REAL_PRECISION(17))

static json_t *load(SEXP raw) {
    json_error_t error;
    json_t *root = json_loadb((const char *)RAW(raw), (size_t)XLENGTH(raw), LOAD_FLAGS, &error);
    if (root == NULL) Rf_error("floor: %s", error.text);
    return root;
}

/* Loads and frees: what a parse costs before any R value is made. */
SEXP floor_load(SEXP raw) {
    json_decref(load(raw));
    return R_NilValue;
}

static void tree_finalizer(SEXP ptr) {
    json_t *root = R_ExternalPtrAddr(ptr);
    if (root == NULL) return;
    R_ClearExternalPtr(ptr);
    json_decref(root);
}

/* A tree built once, outside the timing, for floor_dump. */
SEXP floor_tree(SEXP raw) {
    SEXP ptr = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, tree_finalizer, TRUE);
    R_SetExternalPtrAddr(ptr, load(raw));
    UNPROTECT(1);
    return ptr;
}

/* The two serialisation passes over a built tree: size, then text. */
SEXP floor_dump(SEXP ptr) {
    json_t *root = R_ExternalPtrAddr(ptr);
    size_t n = json_dumpb(root, NULL, 0, DUMP_FLAGS);
    char *buffer = malloc(n);
    if (buffer == NULL) Rf_error("floor: out of memory");
    size_t m = json_dumpb(root, buffer, n, DUMP_FLAGS);
    free(buffer);
    if (m != n) Rf_error("floor: inconsistent size");
    return Rf_ScalarReal((double)n);
}

/* The lines of a file, read in blocks as a reader would, each handed to fn
 * with the line's bytes (without its newline); returns how many. */
typedef void (*line_fn)(const char *line, size_t n, void *data);
static double each_line(SEXP path, line_fn fn, void *data) {
    FILE *f = fopen(CHAR(STRING_ELT(path, 0)), "rb");
    if (f == NULL) Rf_error("floor: cannot open");
    size_t cap = 1 << 22, len = 0;
    char *buf = malloc(cap);
    double records = 0;
    for (;;) {
        if (len == cap) {
            cap *= 2;
            buf = realloc(buf, cap);
        }
        size_t got = fread(buf + len, 1, cap - len, f);
        int end = got == 0;
        len += got;
        size_t start = 0;
        for (size_t i = 0; i < len; i++) {
            if (buf[i] != '\n') continue;
            fn(buf + start, i - start, data);
            records++;
            start = i + 1;
        }
        if (end && start < len) {
            fn(buf + start, len - start, data);
            records++;
            start = len;
        }
        memmove(buf, buf + start, len - start);
        len -= start;
        if (end) break;
    }
    free(buf);
    fclose(f);
    return records;
}

static json_t *load_line(const char *line, size_t n) {
    json_error_t error;
    json_t *v = json_loadb(line, n, LOAD_FLAGS, &error);
    if (v == NULL) Rf_error("floor: a line does not load: %s", error.text);
    return v;
}

static void load_and_free(const char *line, size_t n, void *data) {
    (void)data;
    json_decref(load_line(line, n));
}

/* JSON Lines: each line of a file loaded and freed. What ndjson_read costs
 * before any R value is made. */
SEXP floor_lines(SEXP path) {
    return Rf_ScalarReal(each_line(path, load_and_free, NULL));
}

/* The same tree that json_encode builds, made through Jansson's own API: a
 * deep copy of a loaded tree, serialised twice and freed. */
SEXP floor_build_dump(SEXP ptr) {
    json_t *copy = json_deep_copy(R_ExternalPtrAddr(ptr));
    size_t n = json_dumpb(copy, NULL, 0, DUMP_FLAGS);
    char *buffer = malloc(n);
    if (buffer == NULL) Rf_error("floor: out of memory");
    size_t m = json_dumpb(copy, buffer, n, DUMP_FLAGS);
    free(buffer);
    json_decref(copy);
    if (m != n) Rf_error("floor: inconsistent size");
    return Rf_ScalarReal((double)n);
}

/* JSON Lines written from records built through Jansson's own API: each
 * element of a loaded array deep-copied, serialised into one reused buffer,
 * written with its newline and freed. What ndjson_write costs before any R
 * value is read. */
SEXP floor_build_lines(SEXP ptr, SEXP path) {
    json_t *root = R_ExternalPtrAddr(ptr);
    FILE *f = fopen(CHAR(STRING_ELT(path, 0)), "wb");
    if (f == NULL) Rf_error("floor: cannot open");
    size_t cap = 65536;
    char *buffer = malloc(cap);
    size_t n = json_array_size(root);
    for (size_t i = 0; i < n; i++) {
        json_t *copy = json_deep_copy(json_array_get(root, i));
        size_t size = json_dumpb(copy, buffer, cap, DUMP_FLAGS);
        if (size + 1 > cap) {
            cap = 2 * (size + 1);
            buffer = realloc(buffer, cap);
            json_dumpb(copy, buffer, cap, DUMP_FLAGS);
        }
        buffer[size] = '\n';
        fwrite(buffer, 1, size + 1, f);
        json_decref(copy);
    }
    free(buffer);
    fclose(f);
    return Rf_ScalarReal((double)n);
}

/* The R side of a JSON Lines read alone: a tape of the file's values, made
 * once outside the timing, from which floor_from_tape makes the value that
 * ndjson_read returns (one list per array or object, one scalar per string,
 * number and boolean), with every string made by R from its bytes and every
 * object of one set of keys sharing one names vector. No JSON is read and
 * nothing but the tape is alive, so this is what any reader pays R for the
 * same value. */
enum { T_NULL, T_TRUE, T_FALSE, T_INT, T_REAL, T_STRING, T_LIST, T_OBJECT };
typedef struct {
    int type;
    int n;         /* a string's bytes, a container's size */
    double number;
    size_t at;     /* a string's offset in text, an object's names */
} tape_entry;

typedef struct {
    tape_entry *entries;
    size_t count, cap;
    char *text;
    size_t text_len, text_cap;
    double records;
    /* key sets seen, by hash: "key\0key\0..." and the index of its names */
    char **shapes;
    size_t *shape_len;
    size_t n_shapes;
} tape;

#define SHAPE_SLOTS (1 << 16)

static void *grow(void *p, size_t *cap, size_t need, size_t size) {
    if (need <= *cap) return p;
    while (*cap < need) *cap = *cap ? 2 * *cap : 1024;
    p = realloc(p, *cap * size);
    if (p == NULL) Rf_error("floor: out of memory");
    return p;
}

static size_t add_text(tape *t, const char *s, size_t n) {
    t->text = grow(t->text, &t->text_cap, t->text_len + n + 1, 1);
    memcpy(t->text + t->text_len, s, n);
    t->text[t->text_len + n] = 0;
    t->text_len += n + 1;
    return t->text_len - n - 1;
}

static size_t shape_of(tape *t, json_t *object) {
    size_t len = 0, h = 5381;
    for (void *it = json_object_iter(object); it; it = json_object_iter_next(object, it))
        len += json_object_iter_key_len(it) + 1;
    char *keys = malloc(len + 1);
    size_t at = 0;
    for (void *it = json_object_iter(object); it; it = json_object_iter_next(object, it)) {
        size_t n = json_object_iter_key_len(it);
        memcpy(keys + at, json_object_iter_key(it), n);
        keys[at + n] = 0;
        at += n + 1;
    }
    for (size_t i = 0; i < len; i++) h = h * 33 + (unsigned char)keys[i];
    for (size_t i = h % SHAPE_SLOTS;; i = (i + 1) % SHAPE_SLOTS) {
        if (t->shapes[i] == NULL) {
            if (++t->n_shapes > SHAPE_SLOTS / 2) Rf_error("floor: too many key sets");
            t->shapes[i] = keys;
            t->shape_len[i] = len;
            return i;
        }
        if (t->shape_len[i] == len && memcmp(t->shapes[i], keys, len) == 0) {
            free(keys);
            return i;
        }
    }
}

static void record_value(tape *t, json_t *v) {
    t->entries = grow(t->entries, &t->cap, t->count + 1, sizeof(tape_entry));
    tape_entry *e = &t->entries[t->count++];
    memset(e, 0, sizeof *e);
    switch (json_typeof(v)) {
    case JSON_NULL: e->type = T_NULL; break;
    case JSON_TRUE: e->type = T_TRUE; break;
    case JSON_FALSE: e->type = T_FALSE; break;
    case JSON_INTEGER: {
        json_int_t i = json_integer_value(v);
        e->type = i >= -INT_MAX && i <= INT_MAX ? T_INT : T_REAL;
        e->number = (double)i;
        break;
    }
    case JSON_REAL: e->type = T_REAL; e->number = json_real_value(v); break;
    case JSON_STRING:
        e->type = T_STRING;
        e->n = (int)json_string_length(v);
        e->at = add_text(t, json_string_value(v), json_string_length(v));
        break;
    case JSON_ARRAY: {
        size_t index = t->count - 1;
        t->entries[index].type = T_LIST;
        t->entries[index].n = (int)json_array_size(v);
        for (size_t i = 0; i < json_array_size(v); i++) record_value(t, json_array_get(v, i));
        break;
    }
    case JSON_OBJECT: {
        size_t index = t->count - 1;
        t->entries[index].type = T_OBJECT;
        t->entries[index].n = (int)json_object_size(v);
        t->entries[index].at = shape_of(t, v);
        const char *key;
        json_t *member;
        json_object_foreach(v, key, member) record_value(t, member);
        break;
    }
    }
}

static void tape_finalizer(SEXP ptr) {
    tape *t = R_ExternalPtrAddr(ptr);
    if (t == NULL) return;
    R_ClearExternalPtr(ptr);
    for (size_t i = 0; i < SHAPE_SLOTS; i++) free(t->shapes[i]);
    free(t->shapes);
    free(t->shape_len);
    free(t->entries);
    free(t->text);
    free(t);
}

static void add_line(const char *line, size_t n, void *data) {
    json_t *v = load_line(line, n);
    record_value(data, v);
    json_decref(v);
}

SEXP floor_tape(SEXP path) {
    tape *t = calloc(1, sizeof *t);
    t->shapes = calloc(SHAPE_SLOTS, sizeof(char *));
    t->shape_len = calloc(SHAPE_SLOTS, sizeof(size_t));
    SEXP ptr = PROTECT(R_MakeExternalPtr(t, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, tape_finalizer, TRUE);
    t->records = each_line(path, add_line, t);
    /* The names vectors, made once: the reader makes each set of keys once too. */
    SEXP names = PROTECT(Rf_allocVector(VECSXP, SHAPE_SLOTS));
    for (size_t i = 0; i < SHAPE_SLOTS; i++) {
        if (t->shapes[i] == NULL) continue;
        int k = 0;
        for (size_t j = 0; j < t->shape_len[i]; j++) k += t->shapes[i][j] == 0;
        SEXP v = SET_VECTOR_ELT(names, i, Rf_allocVector(STRSXP, k));
        const char *key = t->shapes[i];
        for (int j = 0; j < k; j++) {
            size_t len = strlen(key);
            SET_STRING_ELT(v, j, Rf_mkCharLenCE(key, (int)len, CE_UTF8));
            key += len + 1;
        }
        MARK_NOT_MUTABLE(v);
    }
    R_SetExternalPtrProtected(ptr, names);
    UNPROTECT(2);
    return ptr;
}

static SEXP from_tape(const tape *t, SEXP names, size_t *pos) {
    const tape_entry *e = &t->entries[(*pos)++];
    switch (e->type) {
    case T_LIST:
    case T_OBJECT: {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, e->n));
        for (int i = 0; i < e->n; i++) SET_VECTOR_ELT(out, i, from_tape(t, names, pos));
        if (e->type == T_OBJECT) Rf_setAttrib(out, R_NamesSymbol, VECTOR_ELT(names, (R_xlen_t)e->at));
        UNPROTECT(1);
        return out;
    }
    case T_STRING: return Rf_ScalarString(Rf_mkCharLenCE(t->text + e->at, e->n, CE_UTF8));
    case T_INT: return Rf_ScalarInteger((int)e->number);
    case T_REAL: return Rf_ScalarReal(e->number);
    case T_TRUE: return Rf_ScalarLogical(1);
    case T_FALSE: return Rf_ScalarLogical(0);
    default: return R_NilValue;
    }
}

SEXP floor_from_tape(SEXP ptr) {
    const tape *t = R_ExternalPtrAddr(ptr);
    SEXP names = R_ExternalPtrProtected(ptr);
    R_xlen_t n = (R_xlen_t)t->records;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    size_t pos = 0;
    for (R_xlen_t i = 0; i < n; i++) SET_VECTOR_ELT(out, i, from_tape(t, names, &pos));
    UNPROTECT(1);
    return out;
}

/* The two in turn, as a reader must take them: Jansson loads a line, R makes
 * that line's value from the tape, Jansson frees the tree. No code of
 * kestle's, only the order of the work. */
typedef struct {
    const tape *t;
    SEXP names, out;
    size_t pos;
    R_xlen_t i;
} line_by_line;

static void load_make_free(const char *line, size_t n, void *data) {
    line_by_line *run = data;
    json_t *v = load_line(line, n);
    SET_VECTOR_ELT(run->out, run->i++, from_tape(run->t, run->names, &run->pos));
    json_decref(v);
}

SEXP floor_line_by_line(SEXP path, SEXP ptr) {
    line_by_line run = {R_ExternalPtrAddr(ptr), R_ExternalPtrProtected(ptr), R_NilValue, 0, 0};
    run.out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)run.t->records));
    each_line(path, load_make_free, &run);
    UNPROTECT(1);
    return run.out;
}
