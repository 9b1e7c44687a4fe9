// Reformatting: a text loaded by the library, with every rule of a read,
// and dumped again, compact or indented, with no R value made in between.
// Keys keep their order, integers their 64 bits and doubles the fewest
// digits, as the writers give them, that read back bit for bit.
#include "kestle.h"

SEXP ks_format(SEXP x, SEXP pretty) {
    SEXP holder = Rf_protect(ks_holder_create());
    const unsigned char *text;
    size_t length;
    bool raw_input = ks_input_bytes(x, &text, &length);
    json_t *root = ks_load(text, length, raw_input, holder);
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
