/* The floor of kestle's design: Jansson alone, with the same load and dump
 * flags, and none of the conversion to or from R values. Compiled by the
 * benchmark only; not part of the package. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <jansson.h>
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

/* JSON Lines: each line of a file loaded and freed, the file read in blocks
 * as a reader would. What ndjson_read costs before any R value is made. */
SEXP floor_lines(SEXP path) {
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
            json_error_t error;
            json_t *v = json_loadb(buf + start, i - start, LOAD_FLAGS, &error);
            if (v == NULL) Rf_error("floor: line %.0f: %s", records + 1, error.text);
            json_decref(v);
            records++;
            start = i + 1;
        }
        if (end && start < len) {
            json_decref(json_loadb(buf + start, len - start, LOAD_FLAGS, NULL));
            records++;
            start = len;
        }
        memmove(buf, buf + start, len - start);
        len -= start;
        if (end) break;
    }
    free(buf);
    fclose(f);
    return Rf_ScalarReal(records);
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
