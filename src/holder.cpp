// The value holder ties a JSON tree to an R object. A routine that builds or
// loads a tree stores its root here at once; if an R error unwinds the
// routine, the holder becomes garbage and its finalizer frees the tree.
#include "kestle.h"

namespace {

void ks_holder_finalizer(SEXP holder) {
    auto *root = static_cast<json_t *>(R_ExternalPtrAddr(holder));
    if (root == nullptr) return;
    // Cleared first, so that the holder never points at freed memory.
    R_ClearExternalPtr(holder);
    // json_decref leaves the static true, false and null alone.
    json_decref(root);
}

} // namespace

SEXP ks_holder_create(void) {
    SEXP holder = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    // Not at exit: by then R is going away and the process reclaims the tree.
    R_RegisterCFinalizerEx(holder, ks_holder_finalizer, FALSE);
    Rf_unprotect(1);
    return holder;
}

// A holder is reused text after text; one that still holds a tree (a
// refusal left it there, and the caller read on) owns it, so the tree it
// replaces is freed, not dropped.
void ks_holder_set(SEXP holder, json_t *root) {
    auto *held = static_cast<json_t *>(R_ExternalPtrAddr(holder));
    R_SetExternalPtrAddr(holder, root);
    if (held != nullptr && held != root) json_decref(held);
}

json_t *ks_holder_release(SEXP holder) {
    auto *root = static_cast<json_t *>(R_ExternalPtrAddr(holder));
    R_ClearExternalPtr(holder);
    return root;
}
