/* Questions about an R connection that R code cannot ask. R's connection
 * interface is declared in a header that only C can include (its structure
 * has members named class and private), so they are asked from C. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Connections.h>

#include <errno.h>
#include <string.h>

#if !defined(R_CONNECTIONS_VERSION) || R_CONNECTIONS_VERSION != 1
#error "kestle reads connections through R's connection interface, version 1"
#endif

/* The encoding an open connection converts text to or from, or "native.enc"
 * when it converts nothing. R sets a converter only for a text-mode
 * connection opened with an encoding; the encoding's name is set only for
 * connections that take one (a terminal's is never written), so it is read
 * only when a converter says that it was. */
SEXP ks_connection_encoding(SEXP con) {
    Rconnection c = R_GetConnection(con);
    if (c->inconv == NULL && c->outconv == NULL) return Rf_mkString("native.enc");
    char name[sizeof c->encname];
    memcpy(name, c->encname, sizeof name);
    name[sizeof name - 1] = '\0';
    return Rf_mkString(name);
}

/* Flushes an open connection's buffered output. R's flush() drops the
 * result, so a full disk would go unnoticed until a close that R 4.2 does
 * not report either. Returns the reason of a failure, or NULL. */
SEXP ks_connection_flush(SEXP con) {
    Rconnection c = R_GetConnection(con);
    if (!c->isopen || !c->canwrite) return R_NilValue;
    errno = 0;
    if (c->fflush(c) == 0) return R_NilValue;
    return Rf_mkString(errno ? strerror(errno) : "the connection could not be flushed");
}
