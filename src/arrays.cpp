// A document whose root is an array, read element by element from blocks of
// its bytes, so that no more than one chunk of it is ever in memory. The
// library loads each element itself (a load that stops after one value and
// says how many bytes it read), with every rule of a whole-document read;
// this unit finds only the brackets, commas and whitespace between them.
//
// The caller keeps the state between calls in a double vector of its own:
// where the scan stands, the place of the block in the stream (bytes, line,
// characters into the line), the elements read, and where a refusal is.
#include "kestle.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstring>

namespace {

// Where the scan stands between two bytes of the array.
enum class phase { before, opened, element, comma, closed };

enum state_field {
    state_phase,
    state_origin,   // the stream offset of the first byte not taken
    state_line,     // its line, from 1
    state_chars,    // the characters before it on its line
    state_elements, // elements read and converted so far
    state_at,       // the stream offset of the last refusal
    state_from,     // where the bytes not yet taken start in the block
    state_outcome,  // why the call returned
    state_nul,      // the stream offset of a NUL the library dropped, or NA
    state_dropped,  // how many it dropped, which its positions do not count
    state_fields
};

enum outcome { more_bytes, full, done };

// Elements are loaded as whole documents are, but stop after their value.
constexpr size_t document_flags = JSON_REJECT_DUPLICATES | JSON_DECODE_ANY;
constexpr size_t element_flags = document_flags | JSON_DISABLE_EOF_CHECK;

// A load that fails this close to the end of a block may have met a value
// cut there, inside a character's bytes, an escape or a token, and is tried
// again with more bytes. Anything shorter than a UTF-8 character would do.
constexpr size_t cut_margin = 8;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct scan {
    double *state;
    const unsigned char *bytes;
    size_t size;
    size_t pos;
    bool end; // no bytes follow the block
    ks_decode_context *context;
    double limit; // elements this call may read
    double read;  // elements this call has read
    path_frame frame;
    bool holding; // an element's tree, not yet counted as read
    // The array a pointer names (no steps: the root): the walk to it and
    // back out is kept in `walk`, the keys met at each level in `keys`.
    const ks_pointer *pointer;
    double *walk;
    SEXP keys;
    const path_frame *base; // the frame naming the array, once it is found
};
static_assert(std::is_trivially_destructible_v<scan>);

// The walk along a pointer's steps: the containers open on the way to the
// array (each named by the steps before it), and, when a step names
// nothing, which and why, for the refusal a whole read makes once the
// document is checked.
enum walk_field { walk_depth, walk_lost_step, walk_lost_why, walk_lost_n, walk_lost_kind, walk_head };
enum level_field { level_kind, level_sub, level_index, level_matched, level_fields };
enum class sub { first, after_comma, colon, value, after_value };

// The line and characters into it at offset pos of the block, from the
// block's start. A character is counted at its first byte, as the library
// counts columns; a NUL byte is not counted (one that the library refuses
// is named before it is passed, and one that it drops it does not count).
void place_of(const scan *s, size_t pos, double *line, double *chars) {
    *line = s->state[state_line];
    *chars = s->state[state_chars];
    ks_advance_place(s->bytes, pos, line, chars);
}

} // namespace

void ks_advance_place(const unsigned char *bytes, size_t n, double *line, double *chars) {
    // Only the characters after the last newline count: R's thread runs
    // this over every block, so it counts in integers, a byte at a time
    // with no branch.
    size_t from = 0;
    if (size_t newlines = ks_count_newlines(bytes, n)) {
        *line += static_cast<double>(newlines);
        *chars = 0;
        for (from = n; bytes[from - 1] != '\n';)
            from--;
    }
    size_t counted = 0;
    for (size_t i = from; i < n; i++) {
        unsigned char c = bytes[i];
        counted += static_cast<size_t>((c & 0xC0) != 0x80) & static_cast<size_t>(c != 0);
    }
    *chars += static_cast<double>(counted);
}

namespace {

int as_int(double v) {
    return v >= 0 && v <= INT_MAX ? static_cast<int>(v) : -1;
}

bool loads_cut(const json_error_t *error, size_t size) {
    return static_cast<size_t>(error->position) + cut_margin >= size;
}

// A refusal at offset pos of the block: of the byte there (counted as
// read, as the library counts a token it refuses), of the end of the input,
// or of the element that starts there, at the library's line, column and
// position within it.
// The exact stream offset is left in the state, for offsets beyond an int.
enum class refused { byte, end, element };

[[noreturn]] void refuse(const scan *s, size_t pos, refused what, const json_error_t *error,
                         const char *message, const char *code, const char *path) {
    double line, chars;
    place_of(s, pos, &line, &chars);
    double at = s->state[state_origin] + static_cast<double>(pos);
    double column = what == refused::end ? chars : chars + 1;
    if (what == refused::byte) at += 1;
    if (what == refused::element) {
        at += static_cast<double>(error->position);
        if (error->line > 1) {
            line += error->line - 1;
            column = error->column;
        } else {
            column = chars + error->column;
        }
    }
    // As a whole read counts: without the NULs the library dropped before.
    at -= s->state[state_dropped];
    s->state[state_at] = at;
    ks_stop_parse_error(message, as_int(line), as_int(column), as_int(at), code, path);
}

// The refusal of a byte where the array's syntax wants another.
[[noreturn]] void refuse_byte(const scan *s, const char *wanted, const char *code) {
    char message[160];
    unsigned char c = s->bytes[s->pos];
    if (c >= 0x20 && c < 0x7F)
        snprintf(message, sizeof message, "%s, found '%c'", wanted, c);
    else
        snprintf(message, sizeof message, "%s, found the byte 0x%02X", wanted, c);
    refuse(s, s->pos, refused::byte, nullptr, message, code, nullptr);
}

// A refusal of the bytes at pos, after an element (prefix "[[]") or after
// the array (prefix "[]"), where a whole read refuses them: the library's
// own refusal of the same bytes, with the same code and place, found by a
// load of them after the prefix. Returns only when those bytes may be cut
// by the block's end: more are read first.
void refuse_unless_cut(const scan *s, const char *prefix, size_t prefix_size) {
    size_t tail = s->size - s->pos;
    char *text = R_alloc(prefix_size + tail, 1);
    memcpy(text, prefix, prefix_size);
    memcpy(text + prefix_size, s->bytes + s->pos, tail);
    json_error_t error;
    memset(&error, 0, sizeof error);
    json_t *tree = json_loadb(text, prefix_size + tail, document_flags, &error);
    if (tree != nullptr || static_cast<size_t>(error.position) < prefix_size) {
        // Cannot be: the scan saw a byte that the array's syntax does not take.
        json_decref(tree);
        refuse_byte(s, "internal: a refused byte that the library takes", "unknown");
    }
    if (loads_cut(&error, prefix_size + tail) && !s->end) return;
    const char *code = ks_load_error_code(&error, reinterpret_cast<const unsigned char *>(text),
                                          prefix_size + tail);
    // The prefix has no newline: only the first line's columns count it.
    error.position -= static_cast<int>(prefix_size);
    if (error.line == 1) error.column -= static_cast<int>(prefix_size);
    refuse(s, s->pos, refused::element, &error, error.text, code, nullptr);
}

void refuse_unless_cut(const scan *s, const char *prefix) {
    refuse_unless_cut(s, prefix, strlen(prefix));
}

// Moves the block's start to pos: the bytes before it are taken.
void take_bytes(scan *s, size_t pos) {
    double line, chars;
    place_of(s, pos, &line, &chars);
    s->state[state_line] = line;
    s->state[state_chars] = chars;
    s->state[state_origin] += static_cast<double>(pos);
    s->bytes += pos;
    s->size -= pos;
    s->pos -= pos;
}

// The value that starts at the scan's place, loaded by the library with
// every rule of a whole read (its bytes then taken), or nullptr when it may
// be cut by the block's end: more bytes are read first. A value the library
// refuses is refused as the library refuses it; or, with `refusal`, as a
// whole read refuses the same bytes after that prefix.
json_t *load_here(scan *s, const char *refusal) {
    // The bytes before the value are taken: neither a refusal nor the
    // next call counts them again.
    take_bytes(s, s->pos);
    json_error_t error;
    memset(&error, 0, sizeof error);
    json_t *tree = json_loadb(reinterpret_cast<const char *>(s->bytes), s->size, element_flags, &error);
    // A tree must end before the block does, with the byte that ended
    // it in the block, or a number or a literal cut there could seem
    // whole; a load that fails near the block's end may have met a cut
    // value. Either way more bytes are read. (Blanks after a whole
    // value are not kept: the scan takes them.)
    size_t length = tree != nullptr ? static_cast<size_t>(error.position) : 0;
    // The library does not count a NUL byte it drops (below): the
    // element is that many other bytes and the NULs among them.
    size_t dropped = 0;
    if (tree != nullptr && memchr(s->bytes, 0, length < s->size ? length + 1 : s->size)) {
        size_t others = 0, i = 0;
        for (; others < length && i < s->size; i++)
            if (s->bytes[i] != 0) others++;
        dropped = i - length;
        length = i;
    }
    bool cut = tree != nullptr ? length == s->size : loads_cut(&error, s->size);
    if (cut && !s->end) {
        json_decref(tree);
        s->state[state_outcome] = more_bytes;
        return nullptr;
    }
    if (tree == nullptr && refusal != nullptr) {
        refuse_unless_cut(s, refusal);
        s->state[state_outcome] = more_bytes;
        return nullptr;
    }
    if (tree == nullptr) {
        size_t cut_at = static_cast<size_t>(error.position) < s->size ? static_cast<size_t>(error.position) : s->size;
        refuse(s, 0, refused::element, &error, error.text, ks_load_error_code(&error, s->bytes, cut_at), nullptr);
    }
    // The library drops a NUL byte right after a number or a literal,
    // taking it for the end of its text, and loads on; a whole read
    // refuses the NUL once the whole text has loaded, so a load failure
    // after it comes first. From such a NUL on, elements are loaded
    // only, neither converted nor handed, to the end of the array.
    // (After any other value, or a blank, a NUL is a token the library
    // refuses.)
    // Counted once the element is whole: a cut one is loaded again.
    // The NUL dropped after it is no token of the array either.
    bool nul_after = length > 0 && length < s->size && isalnum(s->bytes[length - 1]) &&
                     s->bytes[length] == 0;
    dropped += nul_after;
    if (dropped > 0 && ISNAN(s->state[state_nul])) {
        auto *nul = static_cast<const unsigned char *>(memchr(s->bytes, 0, length + nul_after));
        s->state[state_nul] = s->state[state_origin] + static_cast<double>(nul - s->bytes);
    }
    s->state[state_dropped] += static_cast<double>(dropped);
    s->pos = length + nul_after;
    return tree;
}

double *level_of(const scan *s, size_t i) {
    return s->walk + walk_head + level_fields * i;
}

size_t depth_of(const scan *s) {
    return static_cast<size_t>(s->walk[walk_depth]);
}

bool lost(const scan *s) {
    return !ISNAN(s->walk[walk_lost_step]);
}

// Whether the scan stands outside the array, inside containers on its path.
bool walking(const scan *s, phase p) {
    return s->pointer->count > 0 && (p == phase::before || p == phase::closed) && depth_of(s) > 0;
}

// A text that leaves the library's parser where the walk stands, so that a
// refusal of the bytes after it is the one a whole read makes. Values in it
// are "[]": a number or a literal would run on into the bytes after it.
const char *level_prefix(const scan *s) {
    size_t depth = depth_of(s);
    if (depth == 0) return "";
    const double *level = level_of(s, depth - 1);
    auto at = static_cast<sub>(static_cast<int>(level[level_sub]));
    if (level[level_kind] == 0) {
        switch (at) {
        case sub::first:
            return "{";
        case sub::after_comma:
            return "{\"\":[],";
        case sub::colon:
            return "{\"\"";
        case sub::value:
            return "{\"\":";
        case sub::after_value:
            return "{\"\":[]";
        }
    }
    return at == sub::first ? "[" : at == sub::after_comma ? "[[]," : "[[]";
}

// The refusal of the byte where the walk stands, unless more bytes may
// change it.
bool refuse_here(scan *s) {
    refuse_unless_cut(s, level_prefix(s));
    s->state[state_outcome] = more_bytes;
    return false;
}

// The frames of the pointer's first `steps` steps, the last returned.
const path_frame *frames_of(const scan *s, size_t steps) {
    if (steps == 0) return nullptr;
    auto *frames = reinterpret_cast<path_frame *>(R_alloc(steps, sizeof(path_frame)));
    for (size_t k = 0; k < steps; k++) {
        const char *token = s->pointer->tokens[k];
        size_t index = 0;
        bool object = level_of(s, k)[level_kind] == 0;
        if (!object) ks_pointer_index(token, &index);
        frames[k] = path_frame{k ? frames + k - 1 : nullptr, object ? token : nullptr, index};
    }
    return frames + steps - 1;
}

const char *kind_of(unsigned char c) {
    switch (c) {
    case '{':
        return "an object";
    case '[':
        return "an array";
    case '"':
        return "a string";
    case 't':
    case 'f':
        return "true or false";
    case 'n':
        return "null";
    default:
        return "a number";
    }
}

// Step `step` names nothing: kept, to be refused once the document is
// checked, as a whole read refuses it.
void lose(scan *s, size_t step, ks_pointer_missed why, size_t n, unsigned char kind) {
    if (lost(s)) return;
    s->walk[walk_lost_step] = static_cast<double>(step);
    s->walk[walk_lost_why] = static_cast<double>(static_cast<int>(why));
    s->walk[walk_lost_n] = static_cast<double>(n);
    s->walk[walk_lost_kind] = kind;
}

[[noreturn]] void refuse_lost(const scan *s) {
    auto step = static_cast<size_t>(s->walk[walk_lost_step]);
    ks_pointer_missing(static_cast<ks_pointer_missed>(static_cast<int>(s->walk[walk_lost_why])),
                       s->pointer->tokens[step], static_cast<size_t>(s->walk[walk_lost_n]),
                       kind_of(static_cast<unsigned char>(s->walk[walk_lost_kind])), frames_of(s, step));
}

// The value of the innermost open level is read: what may follow is a
// comma or the level's end.
void value_taken(scan *s) {
    size_t depth = depth_of(s);
    if (depth == 0) return;
    double *level = level_of(s, depth - 1);
    level[level_sub] = static_cast<double>(sub::after_value);
    if (level[level_kind] == 1) level[level_index] += 1;
    level[level_matched] = 0;
}

// The key sets of the open levels, made on first use.
json_t *key_sets(scan *s) {
    auto *sets = static_cast<json_t *>(R_ExternalPtrAddr(s->keys));
    if (sets == nullptr) {
        sets = json_array();
        if (sets == nullptr) Rf_error("internal: no memory for the keys of the pointer's objects");
        ks_holder_set(s->keys, sets);
    }
    return sets;
}

// Opens the container at the scan (on the path, the value the pointer's
// first `depth` steps name): the next step is looked up in it.
void open_level(scan *s, unsigned char c) {
    size_t depth = depth_of(s);
    double *level = level_of(s, depth);
    level[level_kind] = c == '{' ? 0 : 1;
    level[level_sub] = static_cast<double>(sub::first);
    level[level_index] = 0;
    level[level_matched] = 0;
    s->walk[walk_depth] = static_cast<double>(depth + 1);
    size_t index;
    if (c == '[' && !ks_pointer_index(s->pointer->tokens[depth], &index))
        lose(s, depth, ks_pointer_missed::not_index, 0, c);
    json_t *sets = key_sets(s);
    json_t *keys = c == '{' ? json_object() : json_null();
    if (keys == nullptr || (depth < json_array_size(sets) ? json_array_set_new(sets, depth, keys)
                                                          : json_array_append_new(sets, keys)) != 0)
        Rf_error("internal: no memory for the keys of the pointer's objects");
    s->pos++;
}

// Closes the innermost level: a step that found nothing in it is lost.
void close_level(scan *s) {
    size_t depth = depth_of(s);
    const double *level = level_of(s, depth - 1);
    if (static_cast<phase>(static_cast<int>(s->state[state_phase])) == phase::before) {
        if (level[level_kind] == 0)
            lose(s, depth - 1, ks_pointer_missed::member, 0, '{');
        else
            lose(s, depth - 1, ks_pointer_missed::past_end, static_cast<size_t>(level[level_index]), '[');
    }
    s->walk[walk_depth] = static_cast<double>(depth - 1);
    s->pos++;
    if (depth == 1) s->state[state_phase] = static_cast<double>(phase::closed);
}

// How many containers deep a tree's values go (0 for a scalar), counted no
// further than `most`.
size_t nesting(json_t *value, size_t most) {
    if (most == 0 || !(json_is_object(value) || json_is_array(value))) return 0;
    size_t deepest = 0;
    if (json_is_array(value)) {
        for (size_t i = 0; i < json_array_size(value) && deepest < most - 1; i++) {
            size_t d = nesting(json_array_get(value, i), most - 1);
            if (d > deepest) deepest = d;
        }
    } else {
        for (void *it = json_object_iter(value); it != nullptr && deepest < most - 1;
             it = json_object_iter_next(value, it)) {
            size_t d = nesting(json_object_iter_value(it), most - 1);
            if (d > deepest) deepest = d;
        }
    }
    return deepest + 1;
}

// A value off the path, loaded alone, lies within `depth` containers: one
// that nests deeper than the library's limit allows there is refused as a
// whole read refuses it, after as many brackets.
bool refuse_too_deep(scan *s, json_t *tree, size_t depth) {
    size_t room = JSON_PARSER_MAX_DEPTH - depth;
    // Each level takes two bytes at least.
    if (depth == 0 || s->pos < 2 * room || nesting(tree, room + 1) <= room) return false;
    json_decref(tree);
    char *prefix = R_alloc(depth, 1);
    memset(prefix, '[', depth);
    s->pos = 0;
    refuse_unless_cut(s, prefix, depth);
    s->state[state_outcome] = more_bytes;
    return true;
}

// A value where the walk stands: the array (the steps end here), a
// container the next step is looked up in, or a value off the path, loaded
// (checked as a whole read checks it) and let go.
bool walk_value(scan *s, unsigned char c, bool on_path) {
    if (c != '[' && (c == 0 || !strchr("{\"-0123456789tfn", c))) return refuse_here(s);
    size_t depth = depth_of(s);
    if (on_path && depth == s->pointer->count) {
        if (c != '[') {
            char message[160];
            snprintf(message, sizeof message,
                     "the JSON Pointer names %s, not an array: a handler is handed an array's elements",
                     kind_of(c));
            refuse(s, s->pos, refused::byte, nullptr, message, "not_an_array",
                   ks_json_pointer(frames_of(s, depth)));
        }
        value_taken(s);
        s->state[state_phase] = static_cast<double>(phase::opened);
        s->pos++;
        return true;
    }
    if (on_path && (c == '{' || c == '[')) {
        value_taken(s);
        open_level(s, c);
        return true;
    }
    if (on_path) lose(s, depth, ks_pointer_missed::scalar, 0, c);
    json_t *tree = load_here(s, nullptr);
    if (tree == nullptr || refuse_too_deep(s, tree, depth)) return false;
    json_decref(tree);
    if (depth == 0)
        s->state[state_phase] = static_cast<double>(phase::closed);
    else
        value_taken(s);
    return true;
}

// A key of the innermost level, which is an object: refused when the object
// has it already, as a whole read refuses it; the next step when it is the
// key the step names.
bool walk_key(scan *s) {
    size_t depth = depth_of(s);
    json_t *key = load_here(s, level_prefix(s));
    if (key == nullptr) return false;
    const char *bytes = json_string_value(key);
    size_t length = json_string_length(key);
    json_t *keys = json_array_get(key_sets(s), depth - 1);
    if (json_object_getn(keys, bytes, length) != nullptr) {
        json_decref(key);
        // A whole read's refusal of it: after the same key, in the object.
        size_t size = s->pos;
        char *prefix = R_alloc(size + 5, 1);
        prefix[0] = '{';
        memcpy(prefix + 1, s->bytes, size);
        memcpy(prefix + 1 + size, ":[],", 4);
        s->pos = 0;
        refuse_unless_cut(s, prefix, size + 5);
        s->state[state_outcome] = more_bytes;
        return false;
    }
    if (json_object_setn_new(keys, bytes, length, json_null()) != 0) {
        json_decref(key);
        Rf_error("internal: no memory for the keys of the pointer's objects");
    }
    const char *token = s->pointer->tokens[depth - 1];
    double *level = level_of(s, depth - 1);
    level[level_matched] = !lost(s) && static_cast<phase>(static_cast<int>(s->state[state_phase])) == phase::before &&
                           strlen(token) == length && memcmp(token, bytes, length) == 0;
    level[level_sub] = static_cast<double>(sub::colon);
    json_decref(key);
    return true;
}

// One token of the containers on the array's path, before it or after it.
bool walk_token(scan *s, unsigned char c) {
    size_t depth = depth_of(s);
    if (depth == 0) return walk_value(s, c, true);
    double *level = level_of(s, depth - 1);
    auto at = static_cast<sub>(static_cast<int>(level[level_sub]));
    bool object = level[level_kind] == 0;
    char close = object ? '}' : ']';
    if (at == sub::after_value) {
        if (c == ',') {
            level[level_sub] = static_cast<double>(sub::after_comma);
            s->pos++;
            return true;
        }
        if (c != close) return refuse_here(s);
        close_level(s);
        return true;
    }
    if (at == sub::first && c == close) {
        close_level(s);
        return true;
    }
    if (!object) {
        size_t index;
        bool on_path = !lost(s) && static_cast<phase>(static_cast<int>(s->state[state_phase])) == phase::before &&
                       ks_pointer_index(s->pointer->tokens[depth - 1], &index) &&
                       static_cast<double>(index) == level[level_index];
        return walk_value(s, c, on_path);
    }
    if (at == sub::value) return walk_value(s, c, level[level_matched] == 1);
    if (at == sub::colon) {
        if (c != ':') return refuse_here(s);
        level[level_sub] = static_cast<double>(sub::value);
        s->pos++;
        return true;
    }
    if (c != '"') return refuse_here(s);
    return walk_key(s);
}

// The frame naming the array, as the pointer's steps do.
const path_frame *array_frame(scan *s) {
    if (s->base == nullptr && s->pointer->count > 0) s->base = frames_of(s, s->pointer->count);
    return s->base;
}

// The next element's tree, held by the context's holder (the one before is
// freed first), or nullptr when the call stops: the array or the block has
// ended, or the call has read its elements.
json_t *next_element(void *data, const path_frame **at) {
    auto *s = static_cast<scan *>(data);
    // The element before is converted: it is read.
    if (s->holding) s->state[state_elements] += 1;
    s->holding = false;
    json_decref(ks_holder_release(s->context->holder));
    // A full call stops before it looks further: what it read is handed
    // even when what follows is refused. A call for no element walks to the
    // array's first one.
    if (s->limit > 0 && s->read >= s->limit) {
        s->state[state_outcome] = full;
        return nullptr;
    }
    for (;;) {
        while (s->pos < s->size && is_space(s->bytes[s->pos]))
            s->pos++;
        auto p = static_cast<phase>(static_cast<int>(s->state[state_phase]));
        if (s->limit == 0 && p == phase::opened) {
            s->state[state_outcome] = full;
            return nullptr;
        }
        if (s->pos == s->size) {
            if (!s->end) {
                s->state[state_outcome] = more_bytes;
                return nullptr;
            }
            // Inside the containers on the path: as a whole read ends there.
            if (walking(s, p)) refuse_unless_cut(s, level_prefix(s));
            if (p == phase::before)
                refuse(s, s->pos, refused::end, nullptr, "the input holds no JSON value", "premature_end_of_input", nullptr);
            if (p != phase::closed)
                refuse(s, s->pos, refused::end, nullptr, "the input ends inside the array: ']' expected",
                       "premature_end_of_input", nullptr);
            // The whole array loads: what is left is the NUL, as a whole
            // read refuses it once loaded.
            if (!ISNAN(s->state[state_nul])) {
                s->state[state_at] = s->state[state_nul];
                ks_stop_parse_error("input contains a NUL byte", -1, -1, as_int(s->state[state_nul]),
                                    "null_character", nullptr);
            }
            // The document is whole: a step that named nothing is refused.
            if (s->pointer->count > 0 && lost(s)) refuse_lost(s);
            s->state[state_outcome] = done;
            return nullptr;
        }
        unsigned char c = s->bytes[s->pos];
        switch (p) {
        case phase::before:
            if (s->pointer->count > 0) {
                if (!walk_token(s, c)) return nullptr;
                continue;
            }
            // What is no value at all is refused as a whole read refuses it.
            if (c != '[' && (c == 0 || !strchr("{\"-0123456789tfn", c))) {
                refuse_unless_cut(s, "");
                s->state[state_outcome] = more_bytes;
                return nullptr;
            }
            if (c != '[') {
                char message[128];
                snprintf(message, sizeof message,
                         "an array is read element by element, but the document's root is %s",
                         c == '{' ? "an object" : c == '"' ? "a string" : "not an array");
                refuse(s, s->pos, refused::byte, nullptr, message, "not_an_array", nullptr);
            }
            s->state[state_phase] = static_cast<double>(phase::opened);
            s->pos++;
            continue;
        case phase::element:
            if (c == ',') {
                s->state[state_phase] = static_cast<double>(phase::comma);
                s->pos++;
                continue;
            }
            if (c != ']') {
                refuse_unless_cut(s, "[[]");
                s->state[state_outcome] = more_bytes;
                return nullptr;
            }
            s->state[state_phase] = static_cast<double>(phase::closed);
            s->pos++;
            continue;
        case phase::closed:
            if (walking(s, p)) {
                if (!walk_token(s, c)) return nullptr;
                continue;
            }
            refuse_unless_cut(s, "[]");
            s->state[state_outcome] = more_bytes;
            return nullptr;
        case phase::opened:
        case phase::comma:
            if (c == ']') {
                if (p == phase::comma)
                    refuse(s, s->pos, refused::byte, nullptr, "a value expected after ',', found ']'", "invalid_syntax", nullptr);
                s->state[state_phase] = static_cast<double>(phase::closed);
                s->pos++;
                continue;
            }
            break;
        }
        // An element starts here.
        json_t *tree = load_here(s, nullptr);
        if (tree == nullptr) return nullptr;
        s->state[state_phase] = static_cast<double>(phase::element);
        if (!ISNAN(s->state[state_nul])) {
            json_decref(tree);
            continue;
        }
        ks_holder_set(s->context->holder, tree);
        s->frame = path_frame{array_frame(s), nullptr, static_cast<size_t>(s->state[state_elements])};
        s->holding = true;
        s->read += 1;
        *at = &s->frame;
        return tree;
    }
}

// Where converted elements go: a list that grows, or a table's rows; or
// nowhere, for elements skipped (loaded, to find where they end, but not
// converted).
struct sink {
    ks_table_rows *rows; // nullptr: the list
    SEXP out;
    PROTECT_INDEX slot;
    R_xlen_t n;
    bool drop;
    int depth; // the containers an element lies within, in the document
};
static_assert(std::is_trivially_destructible_v<sink>);

struct batch {
    scan *s;
    sink *to;
    const ks_span *spans;
};
static_assert(std::is_trivially_destructible_v<batch>);

// Converts the element on the tape, which `at` names, into the sink.
void take(sink *to, const unsigned char *tape, const path_frame *at, ks_decode_context *context) {
    if (to->drop) return;
    if (to->rows != nullptr) {
        ks_table_add_row(to->rows, tape, at, to->depth);
        return;
    }
    if (to->n == XLENGTH(to->out)) R_Reprotect(to->out = Rf_xlengthgets(to->out, 2 * to->n), to->slot);
    SET_VECTOR_ELT(to->out, to->n++, ks_decode_value(tape, to->depth, at, context));
}

// Elements whose bytes all lie in the block, at most `most` of them from
// where the scan stands, go onto spans for workers to load whole; none when
// the scan does not stand before an element, or a comma or the array's
// start. Left alone, each would load the same: a text that holds one value
// and blanks loads as the value that starts it does. What the scan cannot
// cut, or the library refuses, is left to the element-by-element road.
size_t whole_elements(const scan *s, double most, ks_tape *spans) {
    size_t pos = s->pos;
    auto p = static_cast<phase>(static_cast<int>(s->state[state_phase]));
    auto skip_blanks = [&] {
        while (pos < s->size && is_space(s->bytes[pos]))
            pos++;
    };
    skip_blanks();
    if (pos == s->size || !ISNAN(s->state[state_nul])) return 0;
    if (p == phase::before && s->pointer->count > 0) return 0;
    if (p == phase::before || p == phase::element) {
        if (s->bytes[pos] != (p == phase::before ? '[' : ',')) return 0;
        pos++;
    } else if (p != phase::opened && p != phase::comma) {
        return 0;
    }
    size_t n = 0;
    while (static_cast<double>(n) < most) {
        skip_blanks();
        if (pos == s->size || s->bytes[pos] == ']') break;
        size_t end = ks_element_end(s->bytes, pos, s->size);
        if (end == s->size || !ks_add_span(spans, s->bytes + pos, end - pos, true)) break;
        n++;
        if (s->bytes[end] == ']') break;
        pos = end + 1;
    }
    return n;
}

// Element i of a batch, loaded by a worker: converted, and read. The scan
// then stands after it, as though it had been read alone.
void take_loaded(void *data, size_t i, const unsigned char *root) {
    auto *b = static_cast<batch *>(data);
    scan *s = b->s;
    s->frame = path_frame{array_frame(s), nullptr, static_cast<size_t>(s->state[state_elements])};
    take(b->to, root, &s->frame, s->context);
    s->state[state_elements] += 1;
    s->read += 1;
    s->pos = static_cast<size_t>(b->spans[i].text - s->bytes) + b->spans[i].length;
    s->state[state_phase] = static_cast<double>(phase::element);
}

// The whole elements of the block loaded by workers and converted in
// order, up to the first that fails to load: that one, and all after it,
// are read one by one, which refuses as ever.
void read_on_threads(scan *s, sink *to, int threads) {
    ks_tape *spans;
    Rf_protect(ks_tape_holder(&spans));
    size_t n = whole_elements(s, s->limit - s->read, spans);
    if (n > 0) {
        batch b{s, to, reinterpret_cast<const ks_span *>(spans->bytes)};
        ks_load_until_failure(b.spans, n, threads, take_loaded, &b);
    }
    ks_tape_free(spans);
    Rf_unprotect(1);
}

} // namespace

// Reads elements from block[from, size) (end: nothing follows the block),
// at most limit of them: into the table builder, or (builder NULL) as a
// list, which is returned, or (builder FALSE) nowhere. The state says where the bytes not taken start
// and why the call stopped.
SEXP ks_array_read(SEXP state, SEXP block, SEXP end, SEXP limit, SEXP builder, SEXP bigint,
                   SEXP threads, SEXP pointer_at, SEXP walk) {
    ks_pointer pointer;
    if (TYPEOF(state) != REALSXP || XLENGTH(state) != state_fields || TYPEOF(block) != RAWSXP ||
        !ks_pointer_parse(pointer_at, &pointer))
        Rf_error("internal: bad arguments to ks_array_read");
    // The walk's levels and the holder of their keys, for a pointer's steps.
    double *levels = nullptr;
    SEXP keys = R_NilValue;
    if (pointer.count > 0) {
        if (TYPEOF(walk) != VECSXP || XLENGTH(walk) != 2 || TYPEOF(VECTOR_ELT(walk, 0)) != REALSXP ||
            static_cast<size_t>(XLENGTH(VECTOR_ELT(walk, 0))) != walk_head + level_fields * pointer.count)
            Rf_error("internal: bad walk for ks_array_read");
        levels = REAL(VECTOR_ELT(walk, 0));
        if (TYPEOF(VECTOR_ELT(walk, 1)) != EXTPTRSXP) SET_VECTOR_ELT(walk, 1, ks_holder_create());
        keys = VECTOR_ELT(walk, 1);
    }
    double *st = REAL(state);
    size_t from = static_cast<size_t>(st[state_from]);
    if (from > static_cast<size_t>(XLENGTH(block))) Rf_error("internal: bad block offset");
    int workers = ks_threads_arg(threads);
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, bigint, R_NilValue);
    scan s{st, RAW(block) + from, static_cast<size_t>(XLENGTH(block)) - from, 0, Rf_asLogical(end) == TRUE,
           &context, Rf_asReal(limit), 0, path_frame{nullptr, nullptr, 0}, false, &pointer, levels, keys,
           nullptr};
    sink to{nullptr, R_NilValue, 0, 0, TYPEOF(builder) == LGLSXP, 1 + static_cast<int>(pointer.count)};
    bool list = builder == R_NilValue;
    if (list)
        R_ProtectWithIndex(to.out = Rf_allocVector(VECSXP, 64), &to.slot);
    else if (!to.drop)
        to.rows = ks_table_open_rows(builder, &context);
    // Workers take the block's whole elements; what they leave (an element
    // cut by the block's end, or one refused) is read one by one.
    if (workers > 1) read_on_threads(&s, &to, workers);
    const path_frame *at;
    while (json_t *tree = next_element(&s, &at)) {
        take(&to, ks_tape_of_held(tree, context.holder, context.tape), at, &context);
        ks_tape_let_go(context.tape);
        // Between elements nothing is held but by R and the holder.
        if (std::fmod(s.read, 1024) == 0) R_CheckUserInterrupt();
    }
    json_decref(ks_holder_release(context.holder));
    take_bytes(&s, s.pos);
    st[state_from] = static_cast<double>(s.bytes - RAW(block));
    SEXP out = R_NilValue;
    if (list) {
        out = Rf_xlengthgets(to.out, to.n);
        Rf_unprotect(1);
    }
    Rf_unprotect(1);
    return out;
}

// The elements of a root array read from a file by the read pipeline: its
// reader thread cuts the array into tasks of whole elements, by the scan of
// strings, escapes and brackets that splits a document; its workers load
// them; R's thread converts them in order and hands each full chunk on. The
// road is taken only while everything on it is plain: whatever the scan or
// the library does not take as plainly well-formed (a root that is no
// array, bytes between elements or after the array, a text that does not
// load, a NUL, a refusal while converting, a failure to read) ends it, the
// chunks handed so far kept, and the caller reads on from the first element
// not handed, element by element, which raises what one thread raises.
namespace {

ks_cut task_of(ks_element_cutter *c, size_t *lead, size_t *take, size_t *items) {
    *lead = c->lead;
    *take = c->whole - c->lead;
    *items = c->items;
    c->left -= static_cast<double>(c->items);
    c->cut += static_cast<double>(c->items);
    c->scanned -= c->whole;
    c->lead = c->whole = c->items = 0;
    return ks_cut::task;
}

ks_cut cut_elements(void *data, const unsigned char *bytes, size_t avail, size_t least, bool at_end,
                    size_t *lead, size_t *take, size_t *items) {
    auto *c = static_cast<ks_element_cutter *>(data);
    size_t i = c->scanned;
    bool full = false;
    while (i < avail && !full && c->phase != ks_cut_phase::stopped) {
        unsigned char ch = bytes[i];
        if (c->in_string) {
            while (i < avail && bytes[i] != '"' && bytes[i] != '\\')
                i++;
            // The escaped byte may lie in the next read.
            if (i == avail || (bytes[i] == '\\' && i + 1 == avail)) break;
            if (bytes[i] == '\\') {
                i += 2;
                continue;
            }
            c->in_string = false;
            i++;
            continue;
        }
        switch (c->phase) {
        case ks_cut_phase::before:
            if (ch == '[') {
                c->phase = ks_cut_phase::opened;
                c->lead = c->whole = i + 1;
            } else if (!is_space(ch)) {
                c->phase = ks_cut_phase::stopped;
                continue;
            }
            i++;
            continue;
        case ks_cut_phase::opened:
        case ks_cut_phase::comma:
            if (is_space(ch)) {
                i++;
            } else if (ch == ']') {
                // An empty array is whole; a comma before the end is not.
                c->phase = c->phase == ks_cut_phase::opened ? ks_cut_phase::closed : ks_cut_phase::stopped;
                i++;
            } else {
                c->phase = ks_cut_phase::inside;
                c->depth = 0;
            }
            continue;
        case ks_cut_phase::closed:
            if (!is_space(ch)) c->phase = ks_cut_phase::stopped;
            i++;
            continue;
        default:
            break;
        }
        i++;
        if (ch == '"') {
            c->in_string = true;
        } else if (ch == '[' || ch == '{') {
            c->depth++;
        } else if ((ch == ']' || ch == '}') && c->depth > 0) {
            c->depth--;
        } else if (ch == '}') {
            c->phase = ks_cut_phase::stopped;
        } else if (ch == ']' || (ch == ',' && c->depth == 0)) {
            c->phase = ch == ']' ? ks_cut_phase::closed : ks_cut_phase::comma;
            c->closed = ch == ']';
            c->items++;
            c->whole = i;
            if (static_cast<double>(c->items) >= c->left) {
                // No element is read past the last one wanted.
                c->clean = true;
                c->phase = ks_cut_phase::stopped;
            }
            if (c->cut + static_cast<double>(c->items) >= c->boundary) {
                c->boundary += c->chunk;
                full = true;
                continue;
            }
        }
        // The whole elements make a task once they, or they and the next
        // one begun, reach least bytes: a longer element is one of its own.
        full = c->items > 0 && i - c->lead >= least;
    }
    c->scanned = i;
    if (c->items > 0 && (full || at_end || c->phase == ks_cut_phase::stopped || c->phase == ks_cut_phase::closed))
        return task_of(c, lead, take, items);
    if (c->phase == ks_cut_phase::stopped) return ks_cut::end;
    if (at_end) {
        c->clean = c->phase == ks_cut_phase::closed;
        return ks_cut::end;
    }
    return ks_cut::more;
}

// A task's elements, each followed by its ',' or ']', as the cutter found them.
void split_elements(const unsigned char *bytes, size_t length, size_t n, ks_span *spans, size_t *starts) {
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
        size_t end = ks_element_end(bytes, from, length);
        starts[i] = from;
        spans[i] = {bytes + from, end - from, true};
        from = end + 1;
    }
}

} // namespace

ks_items ks_element_items(ks_element_cutter *cutter, double wanted, double skip, double chunk) {
    *cutter = ks_element_cutter{ks_cut_phase::before, false, 0, 0, 0, 0, 0, wanted, false, 0,
                                skip > 0 ? skip : chunk, chunk, false};
    return ks_items{cut_elements, split_elements, cutter};
}

namespace {

// What R's thread keeps of the call. state is list(counts, chunk, builder,
// failure, block, rest): counts are the elements handed in full chunks,
// whether the road reached its end, and the element being converted;
// chunk is the list chunk being filled (n values of it so far), builder
// the table's; block is a connection's (see ks_pulled), rest what the road
// leaves to the element-by-element reader. hand(chunk) hands a list chunk
// on; hand(builder), for a table, hands its rows on and gives the next
// builder.
struct array_run {
    ks_lines_pipeline *p;
    ks_decode_context *context;
    SEXP state;
    SEXP hand;
    ks_table_rows *rows; // nullptr: lists
    bool blocks;         // the workers make the table's column blocks
    double skip;
    double chunk_size;
    R_xlen_t n;
    bool broken; // the road ended before the tasks did
    const ks_lines_task *broken_task;
    size_t broken_at; // the task's first element not taken
    const ks_element_cutter *cutter;
    const ks_pulled *pulled; // a connection's, read once: nullptr for a file
    bool clean;
    // An array inside the document: the frame naming it, the containers
    // its elements lie within, and the place of the first byte read, which
    // is its first element's (or its end's).
    bool inside;
    const path_frame *base;
    int depth;
    double origin, line, chars;
};
static_assert(std::is_trivially_destructible_v<array_run>);

R_xlen_t first_room(double chunk_size) {
    return chunk_size < 4096 ? static_cast<R_xlen_t>(chunk_size) : 4096;
}

// A full chunk handed on, and the next one begun.
void hand_chunk(array_run *r) {
    double *counts = REAL(VECTOR_ELT(r->state, 0));
    SEXP call = Rf_protect(Rf_lang2(r->hand, VECTOR_ELT(r->state, r->rows == nullptr ? 1 : 2)));
    SEXP next = Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(1);
    if (r->rows != nullptr) {
        SET_VECTOR_ELT(r->state, 2, next);
        ks_table_rows_reopen(r->rows, next);
    } else {
        SET_VECTOR_ELT(r->state, 1, Rf_allocVector(VECSXP, first_room(r->chunk_size)));
        r->n = 0;
    }
    counts[0] += r->chunk_size;
}

// Adds a list value to the chunk, whose room grows to the chunk's size.
void add_value(array_run *r, SEXP value) {
    Rf_protect(value);
    SEXP chunk = VECTOR_ELT(r->state, 1);
    if (r->n == XLENGTH(chunk)) {
        double room = 2 * static_cast<double>(r->n);
        chunk = Rf_xlengthgets(chunk, static_cast<R_xlen_t>(room < r->chunk_size ? room : r->chunk_size));
        SET_VECTOR_ELT(r->state, 1, chunk);
    }
    SET_VECTOR_ELT(chunk, r->n++, value);
    Rf_unprotect(1);
    if (static_cast<double>(r->n) >= r->chunk_size) hand_chunk(r);
}

// The element being converted, which a refusal of its conversion names.
void converting(array_run *r, const ks_lines_task *t, size_t i) {
    REAL(VECTOR_ELT(r->state, 0))[2] = t->before + static_cast<double>(i);
}

// Element i of t added to the table: from its tape, or loaded here where
// the workers made a block (skipped, it is only loaded). False where the
// library refuses it, or it holds a NUL: the road ends there.
bool add_element_row(array_run *r, const ks_lines_task *t, size_t i, bool from_tape, bool skipped) {
    path_frame frame{r->base, nullptr, static_cast<size_t>(t->before) + i};
    converting(r, t, i);
    if (from_tape) {
        ks_table_add_row(r->rows, t->tape.bytes + t->entries[i].offset, &frame, r->depth);
    } else {
        const ks_span *span = t->spans + i;
        json_error_t error;
        json_t *tree = json_loadb(reinterpret_cast<const char *>(span->text), span->length,
                                  document_flags, &error);
        if (tree == nullptr) return false;
        ks_holder_set(r->context->holder, tree);
        bool nul = memchr(span->text, 0, span->length) != nullptr;
        if (skipped || nul) {
            json_decref(ks_holder_release(r->context->holder));
            return !nul;
        }
        ks_table_add_row(r->rows, ks_tape_of_held(tree, r->context->holder, r->context->tape), &frame, r->depth);
        ks_tape_let_go(r->context->tape);
    }
    if (ks_table_rows_count(r->rows) >= r->chunk_size) hand_chunk(r);
    return true;
}

// Converts t's elements; false where the road ends.
bool take_task(array_run *r, const ks_lines_task *t) {
    size_t first = t->before < r->skip ? static_cast<size_t>(r->skip - t->before) : 0;
    if (first > t->lines) first = t->lines;
    if (r->rows != nullptr && r->blocks) {
        double room = r->chunk_size - ks_table_rows_count(r->rows);
        converting(r, t, first);
        if (t->block.whole && first == 0 && static_cast<double>(t->lines) <= room &&
            ks_table_rows_elements(r->rows, &t->block, static_cast<size_t>(t->before))) {
            if (ks_table_rows_count(r->rows) >= r->chunk_size) hand_chunk(r);
            return true;
        }
        // A skipped element of a whole block has loaded.
        for (size_t i = t->block.whole ? first : 0; i < t->lines; i++) {
            if (!add_element_row(r, t, i, false, i < first)) {
                r->broken_at = i;
                return false;
            }
        }
        return true;
    }
    for (size_t i = 0; i < t->lines; i++) {
        const ks_loaded *entry = t->entries + i;
        if (entry->status != ks_load_status::ok) {
            r->broken_at = i;
            return false;
        }
        if (i < first) continue;
        if (r->rows != nullptr) {
            add_element_row(r, t, i, true, false);
            continue;
        }
        path_frame frame{r->base, nullptr, static_cast<size_t>(t->before) + i};
        converting(r, t, i);
        add_value(r, ks_decode_value(t->tape.bytes + entry->offset, r->depth, &frame, r->context));
    }
    return true;
}

// Where the road ends short on a connection, which cannot be read again:
// the bytes from its first element not taken on (those of the task it lies
// in, of the tasks after it, those not yet cut, and the rest of the block
// pulled last), and the state of the element-by-element reader that stands
// there, go into state's rest with the chunk begun, for that reader to go
// on from, as though it had read every byte before.
void give_back(array_run *r) {
    const ks_lines_task *t = r->broken ? r->broken_task : nullptr;
    size_t from = t != nullptr && !t->tape.failed ? t->starts[r->broken_at] : 0;
    double origin, line, chars, elements;
    phase at;
    if (t != nullptr) {
        origin = t->position - ks_lines_mark(r->p) + static_cast<double>(from);
        line = t->line;
        chars = t->chars;
        ks_advance_place(t->bytes, from, &line, &chars);
        elements = t->before + static_cast<double>(r->broken_at);
        at = elements == 0 ? phase::opened : phase::comma;
    } else {
        ks_lines_place(r->p, &origin, &line, &chars);
        elements = r->cutter->cut;
        at = elements == 0 ? (r->inside ? phase::opened : phase::before)
             : r->cutter->closed ? phase::closed
                                 : phase::comma;
    }
    // Counted from the pipeline's first byte, which lies at r's place.
    origin += r->origin;
    if (line == 1) chars += r->chars;
    line += r->line - 1;
    size_t own = t != nullptr ? t->length - from : 0;
    size_t cut = ks_lines_untaken(r->p, nullptr);
    SEXP held = VECTOR_ELT(r->state, 4);
    size_t tail = TYPEOF(held) == RAWSXP ? static_cast<size_t>(XLENGTH(held)) - r->pulled->used : 0;
    SEXP rest = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(r->state, 5, rest);
    SEXP where = Rf_allocVector(REALSXP, state_fields);
    SET_VECTOR_ELT(rest, 0, where);
    double *st = REAL(where);
    for (int f = 0; f < state_fields; f++)
        st[f] = 0;
    st[state_phase] = static_cast<double>(at);
    st[state_origin] = origin;
    st[state_line] = line;
    st[state_chars] = chars;
    st[state_elements] = elements;
    st[state_at] = NA_REAL;
    st[state_nul] = NA_REAL;
    SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(own + cut + tail));
    SET_VECTOR_ELT(rest, 1, bytes);
    if (own > 0) memcpy(RAW(bytes), t->bytes + from, own);
    ks_lines_untaken(r->p, RAW(bytes) + own);
    if (tail > 0) memcpy(RAW(bytes) + own + cut, RAW(held) + r->pulled->used, tail);
}

SEXP take_all(void *data) {
    auto *r = static_cast<array_run *>(data);
    for (;;) {
        ks_lines_task *t = ks_lines_next(r->p, ks_look_for_interrupt);
        if (t == nullptr) break;
        if (t->tape.failed || !take_task(r, t)) {
            r->broken = true;
            r->broken_task = t;
            if (t->tape.failed) r->broken_at = 0;
            break;
        }
        ks_lines_done(r->p, t);
        R_CheckUserInterrupt();
    }
    // The road's end: every task taken, where the array was whole or its
    // elements wanted were cut, and the input read to there.
    ks_lines_halt(r->p);
    // Inside the document, the array's end is not the document's: only
    // the last element wanted ends the road.
    r->clean = !r->broken && r->cutter->clean && !ks_lines_failed(r->p) && (!r->inside || r->cutter->left <= 0);
    if (!r->clean && r->pulled != nullptr) give_back(r);
    return R_NilValue;
}

// A text already in memory, read by the pipeline's reader as a file is: the
// bytes stay in place for the call, and only the reader thread reads them.
struct memory_source {
    const unsigned char *text;
    size_t length;
    size_t at;
};
static_assert(std::is_trivially_destructible_v<memory_source>);

const char *read_memory(void *source, unsigned char *to, size_t n, size_t *got) {
    auto *m = static_cast<memory_source *>(source);
    size_t k = m->length - m->at < n ? m->length - m->at : n;
    memcpy(to, m->text + m->at, k);
    m->at += k;
    *got = k;
    return nullptr;
}

void end_array_on_jump(void *data, Rboolean jump) {
    auto *r = static_cast<array_run *>(data);
    if (jump) {
        ks_lines_end(r->p);
        r->p = nullptr;
    }
}

} // namespace

// A root array's elements from a file's reader, a connection's pull() (a
// function, read on R's thread), or a text (a length-1 character vector or
// a raw vector, read from memory with no byte order mark skipped), through
// the read pipeline, handed on in chunks: options are list(bigint, threads,
// skip, wanted, task_bytes, block_bytes, expected_bytes, chunk_size); state
// is that of array_run, its builder NULL for lists. The road's end is in
// state's counts: 1 when every element wanted was handed but the last
// chunk's (which state holds, the list cut to its values), 0 when the
// caller reads on: a file or a text from the elements handed, element by
// element (so also after any error); a connection from state's rest,
// list(reader's state, bytes), with the chunk begun (a refusal while
// converting is the caller's to raise).
SEXP ks_pipeline_array(SEXP reader, SEXP options, SEXP state, SEXP hand) {
    bool pull = TYPEOF(reader) == CLOSXP;
    bool in_memory = !pull && TYPEOF(reader) != EXTPTRSXP;
    ks_file_source source{};
    memory_source text{nullptr, 0, 0};
    if (in_memory) {
        ks_input_bytes(reader, &text.text, &text.length);
    } else if (!pull) {
        source = ks_file_source_of(reader);
    }
    ks_pulled pulled{reader, state, 0};
    ks_decode_context context;
    Rf_protect(ks_new_decode_context(&context));
    ks_reader_options(&context, VECTOR_ELT(options, 0), R_NilValue);
    // An array a pointer names: R's thread has walked to its first element,
    // whose place options' ninth gives, and the pipeline starts there.
    bool inside = XLENGTH(options) > 8;
    ks_pointer pointer{0, nullptr};
    double place[3] = {0, 1, 0};
    if (inside) {
        SEXP at = VECTOR_ELT(options, 8);
        if (TYPEOF(at) != REALSXP || XLENGTH(at) != 3 || !ks_pointer_parse(VECTOR_ELT(options, 9), &pointer) ||
            pointer.count == 0)
            Rf_error("internal: bad place of an array inside the document");
        memcpy(place, REAL(at), sizeof place);
    }
    // Named by the pointer's steps as a read element by element names them
    // (a step into an array reads as the index it is).
    path_frame *frames = nullptr;
    if (pointer.count > 0) frames = reinterpret_cast<path_frame *>(R_alloc(pointer.count, sizeof(path_frame)));
    for (size_t k = 0; k < pointer.count; k++)
        frames[k] = path_frame{k ? frames + k - 1 : nullptr, pointer.tokens[k], 0};
    int depth = 1 + static_cast<int>(pointer.count);
    auto task_bytes = static_cast<size_t>(Rf_asReal(VECTOR_ELT(options, 4)));
    double expected = in_memory ? static_cast<double>(text.length) : Rf_asReal(VECTOR_ELT(options, 6));
    int threads = ks_pipeline_workers(ks_threads_arg(VECTOR_ELT(options, 1)), expected, task_bytes);
    ks_table_rows *rows = nullptr;
    if (VECTOR_ELT(state, 2) != R_NilValue) rows = ks_table_open_rows(VECTOR_ELT(state, 2), &context);
    SEXP cont = Rf_protect(R_MakeUnwindCont());
    SEXP report = VECTOR_ELT(state, 3);
    // A table's elements go by column blocks, flattened ones and columns of
    // a form too: the workers do what a text's record asks of them.
    const ks_block_options *blocks = rows != nullptr ? ks_table_rows_block_options(rows, depth) : nullptr;
    ks_lines_setup setup{0, R_PosInf, !in_memory && !inside, task_bytes, static_cast<size_t>(Rf_asReal(VECTOR_ELT(options, 5))),
                         threads, blocks != nullptr, blocks, RAW(report),
                         static_cast<size_t>(XLENGTH(report)), pull, R_PosInf, pull};
    double skip = Rf_asReal(VECTOR_ELT(options, 2));
    double chunk_size = Rf_asReal(VECTOR_ELT(options, 7));
    double chunk = rows != nullptr ? chunk_size : R_PosInf;
    ks_element_cutter cutter;
    ks_items items = ks_element_items(&cutter, Rf_asReal(VECTOR_ELT(options, 3)), skip, chunk);
    if (inside) cutter.phase = ks_cut_phase::opened;
    // Made before the threads start: nothing that may fail runs outside
    // the protection below while they do.
    if (rows == nullptr) SET_VECTOR_ELT(state, 1, Rf_allocVector(VECSXP, first_room(chunk_size)));
    ks_lines_pipeline *p = in_memory ? ks_items_start(read_memory, &text, &setup, &items)
                           : pull    ? ks_items_start(ks_read_pulled, &pulled, &setup, &items)
                                     : ks_items_start(ks_read_file_source, &source, &setup, &items);
    if (p == nullptr) Rf_error("cannot start the threads and memory to read a file");
    array_run r{p,       &context, state,   hand,  rows,  setup.blocks, skip, chunk_size, 0, false, nullptr, 0,
                &cutter, pull ? &pulled : nullptr, false, inside, pointer.count ? frames + pointer.count - 1 : nullptr,
                depth, place[0], place[1], place[2]};
    R_UnwindProtect(take_all, &r, end_array_on_jump, &r, cont);
    ks_lines_end(r.p);
    REAL(VECTOR_ELT(state, 0))[1] = r.clean;
    if (rows == nullptr) SET_VECTOR_ELT(state, 1, Rf_xlengthgets(VECTOR_ELT(state, 1), r.n));
    Rf_unprotect(2);
    return R_NilValue;
}
