// Reformatting: a text loaded by the library, with every rule of a read,
// and dumped again, compact or indented, with no R value made in between.
// Keys keep their order, integers their 64 bits and doubles the fewest
// digits, as the writers give them, that read back bit for bit.
#include "kestle.h"

namespace {

// Whether the containers in value, itself inside depth of them, nest no
// deeper than a read converts (the library's own limit is twice as deep).
bool within_depth(json_t *value, int depth) {
    if (!json_is_array(value) && !json_is_object(value)) return true;
    if (depth >= ks_max_depth) return false;
    if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            if (!within_depth(json_array_get(value, i), depth + 1)) return false;
        return true;
    }
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
        if (!within_depth(member, depth + 1)) return false;
    }
    return true;
}

} // namespace

SEXP ks_format(SEXP x, SEXP pretty) {
    SEXP holder = Rf_protect(ks_holder_create());
    const unsigned char *text;
    size_t length;
    bool raw_input = ks_input_bytes(x, &text, &length);
    json_t *root = ks_load(text, length, raw_input, holder);
    if (!within_depth(root, 0)) ks_stop_depth();
    // Compact text is seldom longer than what it came from; the buffer
    // grows for the rest.
    ks_text_buffer buffer = ks_new_text_buffer(length + 64, Rf_asLogical(pretty) == TRUE);
    buffer.flags = ks_with_precision(buffer.flags, ks_tree_precisions(root, ks_any_precision));
    size_t n = ks_dump_after(root, &buffer);
    json_decref(ks_holder_release(holder));
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(out, 0, Rf_mkCharLenCE(buffer.bytes, static_cast<int>(n), CE_UTF8));
    Rf_unprotect(2);
    return out;
}
