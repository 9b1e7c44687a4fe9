// Typed column blocks: a task of records for a table, loaded and sorted into
// its columns on a worker, so that R's thread finds each key's column once a
// task instead of once a value, copies numbers, and makes each distinct
// string of a task once. The worker also does what the call asks of each
// record: the pointer's record is found, a flattened record's nested members
// are columns named by their paths, and a Date, POSIXct or factor column's
// text is checked and converted. Only malloc'd memory of the block is
// written here; its room is kept from task to task. R's thread applies the
// type rule (tables.cpp), in task order, as it would value by value.
#include "kestle.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t load_flags = JSON_REJECT_DUPLICATES | JSON_DECODE_ANY;

// Whether a cell that must be an R value holds what the list reader refuses
// (an integer beyond 2^53, which the caller's bigint may refuse, or a
// container as deep as the limit, depth its own): such a cell is left to the
// tape road, which names it.
bool unfit(json_t *v, int depth) {
    switch (json_typeof(v)) {
    case JSON_OBJECT:
        if (depth >= ks_max_depth) return true;
        for (void *it = json_object_iter(v); it != nullptr; it = json_object_iter_next(v, it))
            if (unfit(json_object_iter_value(it), depth + 1)) return true;
        return false;
    case JSON_ARRAY:
        if (depth >= ks_max_depth) return true;
        for (size_t i = 0; i < json_array_size(v); i++)
            if (unfit(json_array_get(v, i), depth + 1)) return true;
        return false;
    case JSON_INTEGER: {
        json_int_t i = json_integer_value(v);
        return i < -ks_exact_integer_max || i > ks_exact_integer_max;
    }
    default:
        return false;
    }
}

bool room_for_columns(ks_block *b) {
    if (b->columns < b->column_capacity) return true;
    size_t capacity = b->column_capacity < 8 ? 8 : 2 * b->column_capacity;
    auto *cols = static_cast<ks_block_column *>(realloc(b->cols, capacity * sizeof(ks_block_column)));
    if (cols == nullptr) return false;
    memset(cols + b->column_capacity, 0, (capacity - b->column_capacity) * sizeof(ks_block_column));
    b->cols = cols;
    b->column_capacity = capacity;
    return true;
}

// The block's column of the key under the column parent (-1: a record's
// own member): the one at the member's position when its key and parent
// are the same (records of one shape), else found by them, else new, named
// by its path. nullptr where there is no room, or where a flattened path is
// another column's too (a key that holds a dot), which the tape road
// refuses.
ks_block_column *column_of(ks_block *b, size_t position, long parent, const char *key, size_t length,
                           const ks_block_options *options) {
    auto same = [&](const ks_block_column *c) {
        return c->parent == parent && c->leaf_length == length &&
               memcmp(b->keys.bytes + c->leaf, key, length) == 0;
    };
    if (position < b->columns && same(b->cols + position)) return b->cols + position;
    for (size_t c = 0; c < b->columns; c++)
        if (same(b->cols + c)) return b->cols + c;
    size_t prefix = parent < 0 ? 0 : b->cols[parent].key_length + 1;
    if (length > INT_MAX - prefix) return nullptr;
    size_t path_length = prefix + length;
    if (!room_for_columns(b) || !ks_tape_room(&b->keys, path_length + 1)) return nullptr;
    char *path = reinterpret_cast<char *>(b->keys.bytes + b->keys.used);
    if (parent >= 0) {
        memcpy(path, b->keys.bytes + b->cols[parent].key, prefix - 1);
        path[prefix - 1] = '.';
    }
    memcpy(path + prefix, key, length);
    // Ended as a key of the tape is, for a refusal that names it.
    path[path_length] = 0;
    if (options->flatten) {
        for (size_t c = 0; c < b->columns; c++)
            if (b->cols[c].key_length == path_length &&
                memcmp(b->keys.bytes + b->cols[c].key, path, path_length) == 0)
                return nullptr;
    }
    ks_block_column *c = b->cols + b->columns;
    if (c->tags == nullptr) {
        // Rows are the task's count of texts at most; the room is kept.
        free(c->tags);
        free(c->values);
        c->tags = static_cast<unsigned char *>(malloc(b->row_capacity ? b->row_capacity : 1));
        c->values = static_cast<std::uint64_t *>(malloc((b->row_capacity ? b->row_capacity : 1) * 8));
        if (c->tags == nullptr || c->values == nullptr) return nullptr;
    }
    memset(c->tags, ks_cell_missing, b->row_capacity);
    c->key = b->keys.used;
    c->key_length = path_length;
    c->leaf = b->keys.used + prefix;
    c->leaf_length = length;
    c->parent = parent;
    c->depth = parent < 0 ? options->depth + 1 : b->cols[parent].depth + 1;
    c->form = nullptr;
    for (size_t f = 0; f < options->n_forms && parent < 0; f++) {
        const ks_block_form *form = options->forms + f;
        if (form->name_length == length && memcmp(form->name, key, length) == 0) {
            c->form = form;
            break;
        }
    }
    b->keys.used += path_length + 1;
    c->seen = 0;
    c->smallest = 0;
    b->columns++;
    return c;
}

bool grow_index(ks_block *b) {
    size_t size = b->index_size < 1024 ? 1024 : 2 * b->index_size;
    auto *index = static_cast<std::uint32_t *>(calloc(size, sizeof(std::uint32_t)));
    if (index == nullptr) return false;
    for (size_t s = 0; s < b->strings; s++) {
        size_t h = ks_key_hash(reinterpret_cast<const char *>(b->bytes.bytes) + b->starts[s],
                               b->starts[s + 1] - b->starts[s]) & (size - 1);
        while (index[h] != 0)
            h = (h + 1) & (size - 1);
        index[h] = static_cast<std::uint32_t>(s + 1);
    }
    free(b->index);
    b->index = index;
    b->index_size = size;
    return true;
}

// The index of the string among the task's distinct strings, added when new;
// -1 when there is no room.
long string_of(ks_block *b, const char *text, size_t length) {
    if (2 * (b->strings + 1) > b->index_size && !grow_index(b)) return -1;
    size_t mask = b->index_size - 1;
    size_t h = ks_key_hash(text, length) & mask;
    for (; b->index[h] != 0; h = (h + 1) & mask) {
        size_t s = b->index[h] - 1;
        // An empty string may stand before any byte is kept: no pointer
        // to compare.
        if (b->starts[s + 1] - b->starts[s] == length &&
            (length == 0 || memcmp(b->bytes.bytes + b->starts[s], text, length) == 0))
            return static_cast<long>(s);
    }
    if (b->strings + 2 > b->string_capacity) {
        size_t capacity = 2 * b->string_capacity + 64;
        auto *starts = static_cast<size_t *>(realloc(b->starts, capacity * sizeof(size_t)));
        if (starts == nullptr) return -1;
        b->starts = starts;
        b->string_capacity = capacity;
    }
    if (!ks_tape_room(&b->bytes, length)) return -1;
    if (length > 0) memcpy(b->bytes.bytes + b->bytes.used, text, length);
    b->bytes.used += length;
    b->starts[b->strings + 1] = b->bytes.used;
    b->index[h] = static_cast<std::uint32_t>(b->strings + 1);
    return static_cast<long>(b->strings++);
}

// Writes the value into the row of the column; false where the block cannot
// hold it and the task goes by the tape road.
bool put(ks_block *b, ks_block_column *c, size_t row, json_t *v) {
    unsigned char tag;
    std::uint64_t bits = 0;
    // A column of a form holds the value its text names, or NA for null;
    // anything else is refused by the tape road.
    if (c->form != nullptr && !json_is_null(v)) {
        if (!json_is_string(v) || !ks_form_value(c->form, json_string_value(v), json_string_length(v), &bits))
            return false;
        tag = c->form->form == ks_form_factor ? ks_cell_integer : ks_cell_real;
        c->tags[row] = tag;
        c->values[row] = bits;
        c->seen |= 1u << tag;
        return true;
    }
    switch (json_typeof(v)) {
    case JSON_NULL:
        tag = ks_cell_null;
        break;
    case JSON_TRUE:
        tag = ks_cell_true;
        break;
    case JSON_FALSE:
        tag = ks_cell_false;
        break;
    case JSON_INTEGER: {
        json_int_t i = json_integer_value(v);
        tag = i >= -INT_MAX && i <= INT_MAX                             ? ks_cell_integer
              : i >= -ks_exact_integer_max && i <= ks_exact_integer_max ? ks_cell_wide
                                                                        : ks_cell_huge;
        if (tag == ks_cell_huge && ((c->seen & (1u << ks_cell_huge)) == 0 || i < c->smallest))
            c->smallest = i;
        memcpy(&bits, &i, sizeof bits);
        break;
    }
    case JSON_REAL: {
        double d = json_real_value(v);
        tag = ks_cell_real;
        memcpy(&bits, &d, sizeof bits);
        break;
    }
    case JSON_STRING: {
        size_t length = json_string_length(v);
        if (length > INT_MAX) return false;
        long s = string_of(b, json_string_value(v), length);
        if (s < 0) return false;
        tag = ks_cell_string;
        bits = static_cast<std::uint64_t>(s);
        break;
    }
    default:
        if (unfit(v, c->depth)) return false;
        tag = ks_cell_other;
        bits = b->cells.used;
        if (!ks_tape_tree(&b->cells, v)) return false;
    }
    c->tags[row] = tag;
    c->values[row] = bits;
    c->seen |= 1u << tag;
    return true;
}

// Sorts the members of an object into the row's columns under parent;
// flattened, an object member with members gives its members columns of
// their own instead, as the tape road does. position counts the record's
// members, nested ones included.
bool add_members(ks_block *b, json_t *object, long parent, size_t *position, const ks_block_options *options) {
    for (void *it = json_object_iter(object); it != nullptr; it = json_object_iter_next(object, it)) {
        size_t length = json_object_iter_key_len(it);
        ks_block_column *c = column_of(b, (*position)++, parent, json_object_iter_key(it), length, options);
        if (c == nullptr) return false;
        json_t *v = json_object_iter_value(it);
        if (options->flatten && json_is_object(v) && json_object_size(v) > 0) {
            // Too deep for the list reader: the tape road refuses it.
            if (c->depth >= ks_max_depth || !add_members(b, v, c - b->cols, position, options)) return false;
        } else if (!put(b, c, b->rows, v)) {
            return false;
        }
    }
    return true;
}

// The record the pointer names in root, or nullptr where it names none (the
// tape road refuses that).
json_t *pointed_at(json_t *root, const ks_pointer *at) {
    json_t *v = root;
    for (size_t k = 0; at != nullptr && k < at->count && v != nullptr; k++) {
        const char *token = at->tokens[k];
        size_t index;
        if (json_is_object(v))
            v = json_object_getn(v, token, strlen(token));
        else if (json_is_array(v) && ks_pointer_index(token, &index))
            v = json_array_get(v, index);
        else
            v = nullptr;
    }
    return v;
}

// A row given as an array: its values are the declared columns', in their
// order. One of another length is refused by the tape road.
bool add_values(ks_block *b, json_t *array, const ks_block_options *options) {
    if (json_array_size(array) != options->n_names) return false;
    for (size_t i = 0; i < options->n_names; i++) {
        ks_block_column *c = column_of(b, i, -1, options->names[i], options->name_lengths[i], options);
        if (c == nullptr || !put(b, c, b->rows, json_array_get(array, i))) return false;
    }
    return true;
}

bool add_record(ks_block *b, const ks_span *span, const ks_block_options *options) {
    json_error_t error;
    json_t *root = json_loadb(reinterpret_cast<const char *>(span->text), span->length, load_flags, &error);
    if (root == nullptr) return false;
    json_t *record = pointed_at(root, options->at);
    size_t position = 0;
    bool ok = record != nullptr && !(span->may_hold_nul && memchr(span->text, 0, span->length)) &&
              (json_is_object(record)  ? add_members(b, record, -1, &position, options)
               : json_is_array(record) ? options->names != nullptr && add_values(b, record, options)
                                       : false);
    json_decref(root);
    b->rows++;
    return ok;
}

} // namespace

void ks_block_make(ks_block *b, const ks_span *spans, size_t n, const ks_block_options *options) {
    b->rows = 0;
    b->columns = 0;
    b->whole = true;
    b->keys.used = b->bytes.used = b->cells.used = 0;
    b->keys.failed = b->bytes.failed = b->cells.failed = false;
    b->strings = 0;
    if (b->index != nullptr) memset(b->index, 0, b->index_size * sizeof(std::uint32_t));
    if (b->starts == nullptr) {
        b->starts = static_cast<size_t *>(malloc(64 * sizeof(size_t)));
        b->string_capacity = b->starts == nullptr ? 0 : 64;
        if (b->starts == nullptr) {
            b->whole = false;
            return;
        }
    }
    b->starts[0] = 0;
    if (n > b->row_capacity) {
        // Columns made for fewer rows are made again at their next use.
        for (size_t c = 0; c < b->column_capacity; c++) {
            free(b->cols[c].tags);
            free(b->cols[c].values);
            b->cols[c].tags = nullptr;
            b->cols[c].values = nullptr;
        }
        b->row_capacity = n;
    }
    for (size_t i = 0; i < n; i++) {
        if (!add_record(b, spans + i, options)) {
            b->whole = false;
            return;
        }
    }
}

void ks_block_free(ks_block *b) {
    for (size_t c = 0; c < b->column_capacity; c++) {
        free(b->cols[c].tags);
        free(b->cols[c].values);
    }
    free(b->cols);
    free(b->keys.bytes);
    free(b->bytes.bytes);
    free(b->starts);
    free(b->index);
    free(b->cells.bytes);
    memset(b, 0, sizeof *b);
}
