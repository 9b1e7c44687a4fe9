// libFuzzer harness: R embedded in the fuzzer process drives the routines
// through the checks in checks.R. The routines are compiled into this binary
// (instrumented for coverage and the sanitizers) and registered with the
// embedded R, which calls them through .Call as the package does.
#include "../src/kestle.h"

#include <Rembedded.h>
#include <Rinterface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#ifndef KESTLE_FUZZ_TARGET
#error define KESTLE_FUZZ_TARGET as fuzz_parse or fuzz_encode
#endif
#define KESTLE_STR2(x) #x
#define KESTLE_STR(x) KESTLE_STR2(x)

namespace {

SEXP target = R_NilValue;

const R_CallMethodDef routines[] = {
    {"ks_parse", ks_routine(ks_parse), 1},
    {"ks_encode", ks_routine(ks_encode), 1},
    {"ks_parse_lines", ks_routine(ks_parse_lines), 6},
    {"ks_table_document", ks_routine(ks_table_document), 6},
    {nullptr, nullptr, 0},
};

struct input {
    const uint8_t *data;
    size_t size;
};
static_assert(std::is_trivially_destructible_v<input>);

void run_one(void *p) {
    const auto *in = static_cast<const input *>(p);
    SEXP bytes = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(in->size)));
    if (in->size) memcpy(RAW(bytes), in->data, in->size);
    SEXP call = Rf_protect(Rf_lang2(target, bytes));
    Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(2);
}

void source_checks(void *) {
    SEXP path = Rf_protect(Rf_mkString(KESTLE_FUZZ_CHECKS));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("source"), path));
    Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(2);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("R_HOME", KESTLE_R_HOME, 0);
    // libFuzzer and the sanitizers own the signals.
    R_SignalHandlers = 0;
    char *args[] = {const_cast<char *>("R"), const_cast<char *>("--vanilla"),
                    const_cast<char *>("--silent"), const_cast<char *>("--no-echo")};
    Rf_initEmbeddedR(4, args);
    R_registerRoutines(R_getEmbeddingDllInfo(), nullptr, routines, nullptr, nullptr);
    if (!R_ToplevelExec(source_checks, nullptr)) {
        fprintf(stderr, "cannot source %s\n", KESTLE_FUZZ_CHECKS);
        abort();
    }
    target = Rf_install(KESTLE_STR(KESTLE_FUZZ_TARGET));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in{data, size};
    // The checks raise an R error for anything but a value or a kestle
    // condition, and for a broken round trip: a crash for libFuzzer.
    if (!R_ToplevelExec(run_one, &in)) abort();
    return 0;
}
