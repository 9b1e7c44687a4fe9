// Classed error conditions. Every failure of a parse or an encode reaches R
// through one of the two raisers here; they evaluate stop() on the condition,
// which unwinds the native stack and never returns.
#include "kestle.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr const char *code_names[] = {
    "unknown",
    "out_of_memory",
    "stack_overflow",
    "cannot_open_file",
    "invalid_argument",
    "invalid_utf8",
    "premature_end_of_input",
    "end_of_input_expected",
    "invalid_syntax",
    "invalid_format",
    "wrong_type",
    "null_character",
    "null_value",
    "null_byte_in_key",
    "duplicate_key",
    "numeric_overflow",
    "item_not_found",
    "index_out_of_range",
};
static_assert(std::size(code_names) == json_error_index_out_of_range + 1,
              "one name for each of the library's error codes");

constexpr const char *parse_fields[] = {"message",  "call", "line", "column",
                                        "position", "code", "path"};
constexpr const char *parse_classes[] = {"kestle_parse_error", "kestle_error", "error",
                                         "condition"};
constexpr const char *encode_fields[] = {"message", "call", "path", "value_class"};
constexpr const char *encode_classes[] = {"kestle_encode_error", "kestle_error", "error",
                                          "condition"};

// The length of the well-formed UTF-8 sequence at s (at most n bytes), or 0
// when the bytes there do not begin one: truncated, overlong, a surrogate or
// beyond U+10FFFF.
size_t utf8_sequence_length(const unsigned char *s, size_t n) {
    if (s[0] < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        len = 2;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        len = 3;
        if (s[0] == 0xE0) lo = 0xA0;
        if (s[0] == 0xED) hi = 0x9F;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        len = 4;
        if (s[0] == 0xF0) lo = 0x90;
        if (s[0] == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if ((s[i] & 0xC0) != 0x80) return 0;
    return len;
}

// Texts can reach a condition holding broken UTF-8: cut at the end of a fixed
// buffer inside a character (the library's 160-byte text, our 256-byte
// messages), or quoting part of a character, as the library does when it
// shows the input near a failure. Such bytes are left out, so that a
// condition never carries invalid UTF-8 marked as UTF-8.
SEXP utf8_scalar(const char *text) {
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    char *out = R_alloc(n + 1, 1);
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence_length(in + i, n - i);
        if (len == 0) {
            i++;
            continue;
        }
        memcpy(out + w, in + i, len);
        w += len;
        i += len;
    }
    return Rf_ScalarString(Rf_mkCharLenCE(out, static_cast<int>(w), CE_UTF8));
}

SEXP ascii_strings(const char *const *texts, int n) {
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++)
        SET_STRING_ELT(out, i, Rf_mkChar(texts[i]));
    Rf_unprotect(1);
    return out;
}

SEXP int_or_na(int value) {
    return Rf_ScalarInteger(value < 0 ? R_NaInt : value);
}

[[noreturn]] void signal(SEXP condition, const char *const *classes, int n_classes) {
    Rf_setAttrib(condition, R_ClassSymbol, ascii_strings(classes, n_classes));
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_BaseEnv);
    Rf_error("internal: stop() returned");
}

} // namespace

void ks_stop_parse_error(const char *message, int line, int column, int position, const char *code,
                         const char *path) {
    constexpr int n = std::size(parse_fields);
    SEXP condition = Rf_protect(Rf_allocVector(VECSXP, n));
    Rf_setAttrib(condition, R_NamesSymbol, ascii_strings(parse_fields, n));
    SET_VECTOR_ELT(condition, 0, utf8_scalar(message));
    SET_VECTOR_ELT(condition, 2, int_or_na(line));
    SET_VECTOR_ELT(condition, 3, int_or_na(column));
    SET_VECTOR_ELT(condition, 4, int_or_na(position));
    SET_VECTOR_ELT(condition, 5, utf8_scalar(code));
    SET_VECTOR_ELT(condition, 6, path ? utf8_scalar(path) : Rf_ScalarString(R_NaString));
    signal(condition, parse_classes, std::size(parse_classes));
}

void ks_stop_encode_error(const char *message, const char *path, SEXP value_class) {
    constexpr int n = std::size(encode_fields);
    SEXP condition = Rf_protect(Rf_allocVector(VECSXP, n));
    Rf_setAttrib(condition, R_NamesSymbol, ascii_strings(encode_fields, n));
    SET_VECTOR_ELT(condition, 0, utf8_scalar(message));
    SET_VECTOR_ELT(condition, 2, path ? utf8_scalar(path) : Rf_ScalarString(R_NaString));
    SET_VECTOR_ELT(condition, 3, value_class);
    signal(condition, encode_classes, std::size(encode_classes));
}

char *ks_json_pointer(const path_frame *frame) {
    size_t n = 0;
    for (const path_frame *f = frame; f != nullptr; f = f->parent)
        n++;
    auto **chain =
        reinterpret_cast<const path_frame **>(R_alloc(n ? n : 1, sizeof(const path_frame *)));
    size_t slot = n;
    for (const path_frame *f = frame; f != nullptr; f = f->parent)
        chain[--slot] = f;

    size_t size = 1;
    for (size_t i = 0; i < n; i++) {
        if (chain[i]->key == nullptr) {
            size += 24; // "/" and the digits of any 64-bit index
            continue;
        }
        size += 1;
        for (const char *k = chain[i]->key; *k; k++)
            size += (*k == '~' || *k == '/') ? 2 : 1;
    }

    char *out = R_alloc(size, 1);
    char *w = out;
    for (size_t i = 0; i < n; i++) {
        *w++ = '/';
        if (chain[i]->key == nullptr) {
            w += snprintf(w, 22, "%lu", static_cast<unsigned long>(chain[i]->index));
            continue;
        }
        for (const char *k = chain[i]->key; *k; k++) {
            if (*k == '~' || *k == '/') {
                *w++ = '~';
                *w++ = *k == '~' ? '0' : '1';
            } else {
                *w++ = *k;
            }
        }
    }
    *w = '\0';
    return out;
}

const char *ks_error_code_name(const json_error_t *error) {
    // The library keeps its error code in the last byte of the text field.
    auto code = static_cast<unsigned char>(error->text[JSON_ERROR_TEXT_LENGTH - 1]);
    return code < std::size(code_names) ? code_names[code] : "unknown";
}

namespace {

void check_interrupt(void *) {
    R_CheckUserInterrupt();
}

} // namespace

bool ks_interrupt_pending(void) {
    // R_ToplevelExec stops the jump that an interrupt makes, and says so.
    return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
}

void ks_leave_interrupted(void) {
    // What R does with an interrupt: an "interrupt" condition for the
    // handlers (tryCatch(interrupt = ) among them), then back to the top.
    SEXP condition = Rf_protect(Rf_allocVector(VECSXP, 0));
    constexpr const char *classes[] = {"interrupt", "condition"};
    Rf_setAttrib(condition, R_ClassSymbol, ascii_strings(classes, std::size(classes)));
    SEXP signal_call = Rf_protect(Rf_lang2(Rf_install("signalCondition"), condition));
    Rf_eval(signal_call, R_BaseEnv);
    SEXP abort_call = Rf_protect(Rf_lang2(Rf_install("invokeRestart"), Rf_mkString("abort")));
    Rf_eval(abort_call, R_BaseEnv);
    Rf_error("internal: the abort restart returned");
}
