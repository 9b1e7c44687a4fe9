// JSON Pointers (RFC 6901) into a loaded text: the part of a document that a
// reader converts, the rest never made into R values. The pointer's steps
// become the path frames of the value it names, so that a refusal inside it
// is named in the whole document.
#include "kestle.h"

#include <cstdio>
#include <cstring>

namespace {

// An array index as RFC 6901 writes one: decimal, no leading zero, no sign.
bool array_index(const char *token, size_t *out) {
    size_t n = strlen(token);
    // The digit limit keeps the sum below 10^18, so the loop cannot overflow a 64-bit size_t. "0"
    // passes, while "", "007" and "-" are refused.
    if (n == 0 || (n > 1 && token[0] == '0') || n > 18) return false;
    size_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (token[i] < '0' || token[i] > '9') return false;
        v = v * 10 + static_cast<size_t>(token[i] - '0');
    }
    *out = v;
    return true;
}

// Words for the refusal of a step into a scalar. ks_pointer_resolve handles objects and arrays
// before it asks, so from there only the other kinds are named.
const char *kind_name(ks_tape_op op) {
    switch (op) {
    case ks_op_object:
        return "an object";
    case ks_op_array:
        return "an array";
    case ks_op_string:
        return "a string";
    case ks_op_integer:
    case ks_op_real:
        return "a number";
    case ks_op_true:
    case ks_op_false:
        return "true or false";
    default:
        return "null";
    }
}

// The member of an object named by key (a C string: a key holding a NUL
// is never named), or nullptr.
const unsigned char *member_value(const ks_item *object, const char *key) {
    size_t length = strlen(key);
    const unsigned char *at = object->first;
    for (size_t i = 0; i < object->count; i++) {
        ks_member member = ks_read_member(at);
        // Lengths are compared first, so memcmp stays inside both keys. Where a key is repeated,
        // the first member wins.
        if (member.length == length && memcmp(member.key, key, length) == 0) return member.value;
        // Members lie one after another: the next one starts where this member's value ends,
        // nested content included.
        at = ks_read_item(member.value).next;
    }
    return nullptr;
}

// The steps taken so far name the longest prefix that exists.
[[noreturn]] void not_found(const char *what, const path_frame *found) {
    const char *path = ks_json_pointer(found);
    char message[256];
    snprintf(message, sizeof message, "JSON Pointer: %s at \"%.100s\"", what, path);
    // Only the message cuts the path to 100 bytes; the error's last argument carries it whole.
    ks_stop_parse_error(message, -1, -1, -1, "pointer_not_found", path);
}

} // namespace

bool ks_pointer_index(const char *token, size_t *out) {
    return array_index(token, out);
}

// Raises the same refusals as ks_pointer_resolve, for a caller that follows the steps itself. n is
// read only for past_end and kind only for scalar. It does not return, since not_found never does.
void ks_pointer_missing(ks_pointer_missed why, const char *token, size_t n, const char *kind,
                        const path_frame *found) {
    char what[192];
    switch (why) {
    case ks_pointer_missed::member:
        snprintf(what, sizeof what, "no member \"%.100s\" in the object", token);
        break;
    case ks_pointer_missed::not_index:
        snprintf(what, sizeof what, "\"%.100s\" is not an index of the array", token);
        break;
    case ks_pointer_missed::past_end: {
        size_t index = 0;
        // The result is not looked at, so the token must be one that ks_pointer_index accepts; any
        // other would be reported as index 0.
        array_index(token, &index);
        snprintf(what, sizeof what, "index %zu is past the end of the array of %zu", index, n);
        break;
    }
    case ks_pointer_missed::scalar:
        snprintf(what, sizeof what, "\"%.100s\" cannot be looked up in %s", token, kind);
        break;
    }
    not_found(what, found);
}

// False means that `at` is not a valid pointer. The tokens come from R_alloc, so they last only as
// long as R's transient memory does.
bool ks_pointer_parse(SEXP at, ks_pointer *out) {
    *out = ks_pointer{0, nullptr};
    if (at == R_NilValue) return true;
    if (TYPEOF(at) != STRSXP || XLENGTH(at) != 1 || STRING_ELT(at, 0) == NA_STRING) return false;
    ks_text utf8;
    if (!ks_utf8_text(STRING_ELT(at, 0), &utf8)) return false;
    const char *text = utf8.bytes;
    if (*text == '\0') {
        // An empty pointer names the whole document. It has no steps, as NULL has none, but its
        // non-null tokens tell the two apart.
        out->tokens = reinterpret_cast<char **>(R_alloc(1, sizeof(char *)));
        return true;
    }
    if (*text != '/') return false;
    // Each token follows one slash, so slashes count tokens: "/a/b" has two, and "/" has one,
    // which is empty.
    size_t count = 0;
    for (const char *c = text; *c; c++)
        count += *c == '/';
    out->tokens = reinterpret_cast<char **>(R_alloc(count, sizeof(char *)));
    // Each token unescaped: "~1" is "/", "~0" is "~"; any other "~" is no
    // pointer.
    const char *c = text + 1;
    for (size_t k = 0; k < count; k++) {
        // The text is split before it is unescaped, so "/a~1b" stays one token, "a/b".
        const char *end = strchr(c, '/');
        size_t n = end ? static_cast<size_t>(end - c) : strlen(c);
        // Unescaping only shortens a token, so n + 1 bytes hold it and its NUL.
        char *token = R_alloc(n + 1, 1);
        size_t w = 0;
        for (size_t i = 0; i < n; i++) {
            if (c[i] != '~') {
                token[w++] = c[i];
                continue;
            }
            if (i + 1 >= n || (c[i + 1] != '0' && c[i + 1] != '1')) return false;
            token[w++] = c[i + 1] == '0' ? '~' : '/';
            // Skipping the escaped digit keeps the result from being unescaped again: "~01"
            // becomes "~1", not "/".
            i++;
        }
        token[w] = '\0';
        out->tokens[k] = token;
        c += n + 1;
    }
    // Set last, so a refused pointer leaves the count at 0.
    out->count = count;
    return true;
}

// frames needs room for pointer->count entries. They link to each other and borrow the tokens, so
// both must outlive any use of the path. With no steps, root is returned and no frame is written.
const unsigned char *ks_pointer_resolve(const unsigned char *root, const ks_pointer *pointer,
                                        path_frame *frames) {
    const unsigned char *value = root;
    const path_frame *parent = nullptr;
    for (size_t k = 0; k < pointer->count; k++) {
        const char *token = pointer->tokens[k];
        char what[192];
        path_frame *frame = frames + k;
        ks_item item = ks_read_item(value);
        if (item.op == ks_op_object) {
            const unsigned char *member = member_value(&item, token);
            if (member == nullptr) {
                snprintf(what, sizeof what, "no member \"%.100s\" in the object", token);
                // parent, not the current frame, is passed: if "/a/b" fails at b, the error names
                // "/a".
                not_found(what, parent);
            }
            *frame = {parent, token, 0};
            value = member;
        } else if (item.op == ks_op_array) {
            size_t index;
            if (!array_index(token, &index)) {
                snprintf(what, sizeof what, "\"%.100s\" is not an index of the array", token);
                not_found(what, parent);
            }
            if (index >= item.count) {
                snprintf(what, sizeof what, "index %zu is past the end of the array of %zu", index,
                         item.count);
                not_found(what, parent);
            }
            *frame = {parent, nullptr, index};
            value = item.first;
            // Elements have no table of offsets, so reaching index 3 reads the three items before
            // it. The bound checked above keeps this walk inside the array.
            for (size_t i = 0; i < index; i++)
                value = ks_read_item(value).next;
        } else {
            snprintf(what, sizeof what, "\"%.100s\" cannot be looked up in %s", token, kind_name(item.op));
            not_found(what, parent);
        }
        parent = frame;
    }
    return value;
}
