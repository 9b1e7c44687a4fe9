// Registration of the .Call routines and the version report.
#include "kestle.h"

#include <R_ext/Visibility.h>

#include <iterator>

SEXP ks_version(void) {
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, Rf_mkChar(JANSSON_VERSION));
    SET_STRING_ELT(out, 1, Rf_mkChar(jansson_version_str()));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("compiled"));
    SET_STRING_ELT(names, 1, Rf_mkChar("runtime"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    Rf_unprotect(2);
    return out;
}

namespace {

const R_CallMethodDef call_routines[] = {
    {"ks_parse", ks_routine(ks_parse), 1},
    {"ks_encode", ks_routine(ks_encode), 1},
    {"ks_version", ks_routine(ks_version), 0},
    // Record streams: many texts in one call, each as ks_parse converts one.
    {"ks_parse_each", ks_routine(ks_parse_each), 4},
    {"ks_parse_lines", ks_routine(ks_parse_lines), 6},
    {"ks_pipeline_lines", ks_routine(ks_pipeline_lines), 6},
    {"ks_pipeline_table", ks_routine(ks_pipeline_table), 5},
    {"ks_pipeline_table_check", ks_routine(ks_pipeline_table_check), 6},
    {"ks_pipeline_array", ks_routine(ks_pipeline_array), 4},
    {"ks_encode_each", ks_routine(ks_encode_each), 2},
    {"ks_encode_lines", ks_routine(ks_encode_lines), 2},
    {"ks_encode_document", ks_routine(ks_encode_document), 2},
    // Text to text through the library alone.
    {"ks_format", ks_routine(ks_format), 2},
    // Tables: records to the columns of a data frame.
    {"ks_table_new", ks_routine(ks_table_new), 3},
    {"ks_table_finish", ks_routine(ks_table_finish), 1},
    {"ks_parse_document", ks_routine(ks_parse_document), 4},
    {"ks_table_document", ks_routine(ks_table_document), 6},
    {"ks_table_each", ks_routine(ks_table_each), 5},
    {"ks_table_reserve", ks_routine(ks_table_reserve), 2},
    {"ks_table_lines", ks_routine(ks_table_lines), 8},
    {"ks_array_read", ks_routine(ks_array_read), 9},
    {"ks_table_encode", ks_routine(ks_table_encode), 5},
    // Files: compressed reading with every check kept, and writes that land
    // whole or not at all.
    {"ks_file_open", ks_routine(ks_file_open), 1},
    {"ks_file_read", ks_routine(ks_file_read), 2},
    {"ks_stream_feed", ks_routine(ks_stream_feed), 2},
    {"ks_file_codes", ks_routine(ks_file_codes), 0},
    {"ks_file_size", ks_routine(ks_file_size), 1},
    {"ks_file_window", ks_routine(ks_file_window), 2},
    {"ks_file_line_starts", ks_routine(ks_file_line_starts), 2},
    {"ks_file_count_lines", ks_routine(ks_file_count_lines), 2},
    {"ks_file_close", ks_routine(ks_file_close), 1},
    {"ks_file_create", ks_routine(ks_file_create), 1},
    {"ks_file_write", ks_routine(ks_file_write), 2},
    {"ks_file_commit", ks_routine(ks_file_commit), 1},
    // The cores a default count of threads may use.
    {"ks_usable_cores", ks_routine(ks_usable_cores), 0},
    {nullptr, nullptr, 0},
};

static_assert(std::size(call_routines) == 36, "thirty-five routines and the terminating record");

} // namespace

extern "C" attribute_visible void R_init_kestle(DllInfo *dll) {
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    // Only the table's routines are reachable, and only through the symbol
    // objects that registration made: nothing is looked up by name.
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
