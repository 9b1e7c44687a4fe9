// What R holds of a connection's input ahead of its device. R reads a file
// connection in text mode through a buffer of its own, so once the caller
// has read a line from it, bytes beyond that line sit in the buffer; a read
// of raw bytes goes to the device and would skip them.
#include "kestle.h"

#include <cstring>

// R's connection record names two of its fields with words that C++ keeps;
// the macros only rename them in this unit's view of the record.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define class class_name
#define private private_data
#include <R_ext/Connections.h>
#undef class
#undef private
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#if R_CONNECTIONS_VERSION != 1
#error "the layout of R's connection record is not the one this unit knows"
#endif

// The bytes R has buffered for con (a raw vector, taken from the buffer so
// that R does not hand them again), or, when R has read ahead through the
// encoding the connection was opened with, a reason (a string): the bytes it
// holds are converted text, and the ones it read are no longer in hand.
SEXP ks_connection_held(SEXP con) {
    Rconnection c = R_GetConnection(con);
    size_t held = c->buff != nullptr ? c->buff_stored_len - c->buff_pos : 0;
    if (c->inconv != nullptr && (held > 0 || c->navail > 0 || c->inavail > 0))
        return Rf_mkString("it was read from through an encoding conversion; open it anew, or in binary mode (\"rb\")");
    SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(held));
    if (held > 0) {
        memcpy(RAW(out), c->buff + c->buff_pos, held);
        c->buff_pos = c->buff_stored_len = 0;
    }
    return out;
}
