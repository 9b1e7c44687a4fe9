// Significant digits a real's text may have to read back exactly. The
// library writes every real of a text to one precision; the writers take
// the least of 15, 16 and 17 that serves every real in it.
#include "kestle.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// v written as the library writes it, to p significant digits, and read back.
bool reads_back(double v, int p) {
    char text[40];
    snprintf(text, sizeof text, "%.*g", p, v);
    return strtod(text, nullptr) == v;
}

} // namespace

unsigned ks_real_precisions(double v) {
    // The shortest text that reads back as v has d digits; v rounded to any
    // count from d up is no farther from v than it, so it reads back too,
    // where the doubles on either side of v are equally far. Below a power of
    // two the next double is nearer: there each count is tried.
    int exponent;
    if (std::fabs(std::frexp(v, &exponent)) == 0.5)
        return (reads_back(v, 15) ? 1u : 0u) | (reads_back(v, 16) ? 2u : 0u) | 4u;
    char text[40];
    const char *end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific).ptr;
    int digits = 0;
    for (const char *c = text; c < end && *c != 'e'; c++) digits += *c >= '0' && *c <= '9';
    return digits <= 15 ? 7u : digits == 16 ? 6u : 4u;
}

unsigned ks_tree_precisions(json_t *value, unsigned precisions) {
    if (precisions == ks_full_precision) return precisions;
    if (json_is_real(value)) {
        ks_note_real(json_real_value(value), &precisions);
    } else if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value); i++)
            precisions = ks_tree_precisions(json_array_get(value, i), precisions);
    } else if (json_is_object(value)) {
        const char *key;
        json_t *member;
        json_object_foreach(value, key, member) precisions = ks_tree_precisions(member, precisions);
    }
    return precisions;
}
