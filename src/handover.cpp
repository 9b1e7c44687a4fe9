// What a loaded text becomes before R's thread reads it: its tree written
// out as a tape of plain bytes (the layout is in kestle.h). A worker writes
// the tape and frees the tree on its own thread, where the allocator frees
// it cheaply, and R's thread, whose time no worker can share, reads the
// tape front to back instead of chasing a tree that another core built.
// A text that R's thread loads and converts whole is read from its tree
// instead (parse.cpp), released as it is converted, so that no copy of the
// document stands beside the tree; the one converter reads both alike and
// gives the same values and refusals on any number of threads.
#include "kestle.h"

#include <cstdlib>
#include <cstring>

namespace {

void put_byte(ks_tape *g, unsigned char b) {
    g->bytes[g->used++] = b;
}

void put_word(ks_tape *g, std::uint64_t v) {
    memcpy(g->bytes + g->used, &v, sizeof v);
    g->used += sizeof v;
}

// A container's op, count and a size to be filled in once its members are
// written; returns where the size goes.
bool open_container(ks_tape *g, ks_tape_op op, size_t count, size_t *size_at) {
    if (!ks_tape_room(g, 17)) return false;
    put_byte(g, op);
    put_word(g, count);
    *size_at = g->used;
    g->used += 8;
    return true;
}

void close_container(ks_tape *g, size_t size_at) {
    std::uint64_t size = g->used - (size_at + 8);
    memcpy(g->bytes + size_at, &size, sizeof size);
}

void finalize_tape(SEXP holder) {
    auto *tape = static_cast<ks_tape *>(R_ExternalPtrAddr(holder));
    if (tape == nullptr) return;
    R_ClearExternalPtr(holder);
    free(tape->bytes);
    free(tape);
}

} // namespace

bool ks_tape_room(ks_tape *g, size_t n) {
    if (g->failed) return false;
    if (g->used + n <= g->capacity) return true;
    size_t capacity = 2 * (g->used + n) + 4096;
    auto *bytes = static_cast<unsigned char *>(realloc(g->bytes, capacity));
    if (bytes == nullptr) {
        g->failed = true;
        return false;
    }
    g->bytes = bytes;
    g->capacity = capacity;
    return true;
}

// Depth is the library's to bound: it refuses a text nested deeper than its
// own limit, so the recursion here is as shallow as the tree.
bool ks_tape_tree(ks_tape *g, const json_t *v) {
    switch (json_typeof(v)) {
    case JSON_OBJECT: {
        size_t size_at;
        if (!open_container(g, ks_op_object, json_object_size(v), &size_at)) return false;
        // json_t is const here in spirit: the iteration changes nothing.
        auto *object = const_cast<json_t *>(v);
        for (void *it = json_object_iter(object); it != nullptr; it = json_object_iter_next(object, it)) {
            size_t length = json_object_iter_key_len(it);
            if (!ks_tape_room(g, 9 + length)) return false;
            put_word(g, length);
            memcpy(g->bytes + g->used, json_object_iter_key(it), length);
            g->used += length;
            put_byte(g, 0);
            if (!ks_tape_tree(g, json_object_iter_value(it))) return false;
        }
        close_container(g, size_at);
        return true;
    }
    case JSON_ARRAY: {
        size_t size_at, n = json_array_size(v);
        if (!open_container(g, ks_op_array, n, &size_at)) return false;
        for (size_t i = 0; i < n; i++)
            if (!ks_tape_tree(g, json_array_get(v, i))) return false;
        close_container(g, size_at);
        return true;
    }
    case JSON_STRING: {
        size_t length = json_string_length(v);
        if (!ks_tape_room(g, 9 + length)) return false;
        put_byte(g, ks_op_string);
        put_word(g, length);
        memcpy(g->bytes + g->used, json_string_value(v), length);
        g->used += length;
        return true;
    }
    case JSON_INTEGER: {
        if (!ks_tape_room(g, 9)) return false;
        put_byte(g, ks_op_integer);
        json_int_t i = json_integer_value(v);
        memcpy(g->bytes + g->used, &i, sizeof i);
        g->used += sizeof i;
        return true;
    }
    case JSON_REAL: {
        if (!ks_tape_room(g, 9)) return false;
        put_byte(g, ks_op_real);
        double d = json_real_value(v);
        memcpy(g->bytes + g->used, &d, sizeof d);
        g->used += sizeof d;
        return true;
    }
    case JSON_TRUE:
    case JSON_FALSE:
    case JSON_NULL:
        if (!ks_tape_room(g, 1)) return false;
        put_byte(g, json_is_true(v) ? ks_op_true : json_is_false(v) ? ks_op_false : ks_op_null);
        return true;
    }
    return false;
}

SEXP ks_tape_holder(ks_tape **tape) {
    auto *g = static_cast<ks_tape *>(calloc(1, sizeof(ks_tape)));
    if (g == nullptr) Rf_error("cannot allocate memory for a tape");
    SEXP holder = Rf_protect(R_MakeExternalPtr(g, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, finalize_tape, FALSE);
    Rf_unprotect(1);
    *tape = g;
    return holder;
}

const unsigned char *ks_tape_of_held(json_t *root, SEXP holder, ks_tape *tape) {
    tape->used = 0;
    bool written = ks_tape_tree(tape, root);
    json_decref(ks_holder_release(holder));
    if (!written) {
        tape->failed = false;
        Rf_error("cannot allocate memory to convert a JSON text");
    }
    return tape->bytes;
}

void ks_tape_let_go(ks_tape *tape) {
    // A small tape is kept for the next text; a large one is not kept
    // past the text that needed it.
    if (tape->capacity > (1u << 20)) ks_tape_free(tape);
    tape->used = 0;
}

void ks_tape_free(ks_tape *tape) {
    free(tape->bytes);
    *tape = ks_tape{nullptr, 0, 0, false};
}
