// One document on every core: a root array is cut into its elements by a
// scan that follows only strings, escapes and brackets, and each element is
// loaded by a worker as a text of its own. Cut where the scan finds its
// commas, a well-formed array gives the same elements, and each the same
// tree, as the whole document would (no element's text depends on another).
//
// Whatever goes wrong on that road (a text the library refuses, a NUL, a
// refusal while converting, memory) is not raised from it: the document is
// read again whole, on one thread, and that read raises its own refusal.
// So a refusal is the whole read's, fields and all, and a load failure
// anywhere wins over a refusal made while converting an earlier element,
// as it does there. Only a document that fails pays for the second read.
#include "kestle.h"

#include <cstring>

namespace {

constexpr bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes up to the next quote or backslash, in a string: most of a
// document's bytes lie in strings.
size_t string_run(const unsigned char *text, size_t i, size_t length) {
    while (i < length && text[i] != '"' && text[i] != '\\')
        i++;
    return i;
}

} // namespace

bool ks_add_span(ks_tape *spans, const unsigned char *text, size_t length, bool may_hold_nul) {
    if (!ks_tape_room(spans, sizeof(ks_span))) return false;
    ks_span span{text, length, may_hold_nul};
    memcpy(spans->bytes + spans->used, &span, sizeof span);
    spans->used += sizeof span;
    return true;
}

size_t ks_element_end(const unsigned char *text, size_t i, size_t length) {
    int depth = 0;
    for (; i < length; i++) {
        switch (text[i]) {
        case '"':
            // To the closing quote, over escaped characters.
            for (i = string_run(text, i + 1, length); i < length && text[i] == '\\';)
                i = string_run(text, i + 2, length);
            if (i >= length) return length;
            break;
        case '[':
        case '{':
            depth++;
            break;
        case ']':
        case '}':
            if (depth-- == 0) return text[i] == ']' ? i : length;
            break;
        case ',':
            if (depth == 0) return i;
            break;
        default:
            break;
        }
    }
    return length;
}

bool ks_split_array(const unsigned char *text, size_t length, bool may_hold_nul, ks_tape *spans) {
    size_t i = 0;
    while (i < length && is_blank(text[i]))
        i++;
    if (i == length || text[i] != '[') return false;
    for (size_t start = i + 1;;) {
        size_t end = ks_element_end(text, start, length);
        if (end == length || !ks_add_span(spans, text + start, end - start, may_hold_nul)) return false;
        if (text[end] == ']') {
            for (i = end + 1; i < length && is_blank(text[i]);)
                i++;
            return i == length;
        }
        start = end + 1;
    }
}

namespace {

struct split_run {
    const ks_span *spans;
    size_t n;
    int threads;
    ks_each_tree each;
    void *data;
};
static_assert(std::is_trivially_destructible_v<split_run>);

void no_place(void *, size_t) {}

SEXP convert_elements(void *data) {
    auto *run = static_cast<split_run *>(data);
    ks_load_on_threads(run->spans, run->n, run->threads, run->each, no_place, run->data);
    return R_NilValue;
}

// An error on the road: the workers are joined by now (ks_load_on_threads
// leaves no thread behind on any road), and the caller reads again.
SEXP refused(SEXP, void *data) {
    *static_cast<bool *>(data) = true;
    return R_NilValue;
}

} // namespace

bool ks_convert_split(const ks_span *spans, size_t n, int threads, ks_each_tree each, void *data) {
    split_run run{spans, n, threads, each, data};
    bool failed = false;
    R_tryCatchError(convert_elements, &run, refused, &failed);
    return !failed;
}
