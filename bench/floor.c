/* The floor of kestle's design: Jansson alone, with the same load and dump
 * flags, and none of the conversion to or from R values. Compiled by the
 * benchmark only; not part of the package. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <jansson.h>
#include <stdlib.h>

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
