// The UTF-8 bytes of an R string, in whatever encoding R declares for it.
// R's own translation to UTF-8 writes a byte that it cannot convert as the
// text "<xx>" and reports success, which would turn text that is not valid
// into different text that is. Here nothing is rewritten: the bytes are
// handed on as they are wherever they already claim to be UTF-8 (the library
// then checks them), and converted with failure detected where they do not.
#include "kestle.h"

#include <R_ext/Riconv.h>

#include <cstdint>
#include <cstring>
#ifndef _WIN32
#include <langinfo.h>
#endif

namespace {

// R follows the C library's locale, so its codeset is the session's native
// encoding. Windows has no nl_langinfo; there every native string takes the
// checked conversion, which accepts the same UTF-8 text.
bool native_is_utf8(void) {
#ifdef _WIN32
    return false;
#else
    const char *codeset = nl_langinfo(CODESET);
    return strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0 ||
           strcmp(codeset, "utf-8") == 0 || strcmp(codeset, "UTF8") == 0;
#endif
}

// R's conversion interface, from the native encoding ("") to UTF-8. The
// buffer is allocated before the converter is opened, so that an R error in
// the allocation cannot leave the converter open.
bool native_to_utf8(const char *in, size_t n, ks_text *out) {
    // No encoding needs more than four UTF-8 bytes for a character that it
    // writes in at least one byte.
    size_t capacity = 4 * n + 1;
    char *buffer = R_alloc(capacity, 1);
    void *cd = Riconv_open("UTF-8", "");
    if (cd == reinterpret_cast<void *>(-1)) return false;
    const char *from = in;
    size_t from_left = n;
    char *to = buffer;
    size_t to_left = capacity - 1;
    size_t status = Riconv(cd, &from, &from_left, &to, &to_left);
    // Flushes a stateful encoding's closing shift sequence.
    if (status != static_cast<size_t>(-1)) status = Riconv(cd, nullptr, nullptr, &to, &to_left);
    Riconv_close(cd);
    if (status == static_cast<size_t>(-1) || from_left != 0) return false;
    *to = '\0';
    out->bytes = buffer;
    out->length = static_cast<size_t>(to - buffer);
    return true;
}

// Latin-1 as R reads it, which is Windows-1252: 0x80 to 0x9F are the euro
// sign, curly quotes and the like. The five bytes that Windows-1252 leaves
// undefined are the C1 controls of the same number, as the WHATWG decoder
// has them; R's own translation would write them as the text "<81>".
constexpr unsigned short windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void latin1_to_utf8(const char *in, size_t n, ks_text *out) {
    // No character takes more than three UTF-8 bytes.
    char *buffer = R_alloc(3 * n + 1, 1);
    char *w = buffer;
    for (size_t i = 0; i < n; i++) {
        unsigned c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80 && c < 0xA0) c = windows_1252_high[c - 0x80];
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *w++ = static_cast<char>(0xC0 | (c >> 6));
            *w++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *w++ = static_cast<char>(0xE0 | (c >> 12));
            *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *w = '\0';
    out->bytes = buffer;
    out->length = static_cast<size_t>(w - buffer);
}

} // namespace

bool ks_is_ascii(const char *s, size_t n) {
    // Eight bytes at a time: ASCII text is the common case, and the check
    // spares the library's slower character-by-character UTF-8 check.
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        memcpy(&word, s + i, 8);
        if (word & high_bits) return false;
    }
    for (; i < n; i++)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool ks_utf8_text(SEXP s, ks_text *out) {
    const char *bytes = R_CHAR(s);
    size_t n = static_cast<size_t>(LENGTH(s));
    switch (Rf_getCharCE(s)) {
    case CE_UTF8:
        break;
    case CE_LATIN1:
        // Every byte is a character, so the conversion cannot fail.
        if (!ks_is_ascii(bytes, n)) {
            latin1_to_utf8(bytes, n, out);
            return true;
        }
        break;
    case CE_BYTES:
        return false;
    default:
        // ASCII, the most text, is the same in every encoding: no look at
        // the locale for it.
        if (!ks_is_ascii(bytes, n) && !native_is_utf8()) return native_to_utf8(bytes, n, out);
        break;
    }
    out->bytes = bytes;
    out->length = n;
    return true;
}

SEXP ks_kept_string(SEXP kept, R_xlen_t first, R_xlen_t slots, const char *bytes, size_t n) {
    constexpr size_t longest_kept = 64;
    if (n > longest_kept) return Rf_mkCharLenCE(bytes, static_cast<int>(n), CE_UTF8);
    R_xlen_t k = first + static_cast<R_xlen_t>(ks_key_hash(bytes, n) % static_cast<size_t>(slots));
    SEXP s = STRING_ELT(kept, k);
    if (s != NA_STRING && static_cast<size_t>(LENGTH(s)) == n && memcmp(R_CHAR(s), bytes, n) == 0)
        return s;
    s = Rf_mkCharLenCE(bytes, static_cast<int>(n), CE_UTF8);
    SET_STRING_ELT(kept, k, s);
    return s;
}
