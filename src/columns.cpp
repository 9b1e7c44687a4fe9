// Typed column blocks: a task of records for a table, loaded and sorted into
// its columns on a worker, so that R's thread finds each key's column once a
// task instead of once a value, copies numbers, and makes each distinct
// string of a task once. Only malloc'd memory of the block is written here;
// its room is kept from task to task. R's thread applies the type rule
// (tables.cpp), in task order, as it would value by value.
#include "kestle.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t load_flags = JSON_REJECT_DUPLICATES | JSON_DECODE_ANY;

// Whether a nested value holds an integer beyond 2^53, which the caller's
// bigint may refuse: such a cell is left to the tape road, which names it.
bool holds_huge(json_t *v) {
    switch (json_typeof(v)) {
    case JSON_OBJECT:
        for (void *it = json_object_iter(v); it != nullptr; it = json_object_iter_next(v, it))
            if (holds_huge(json_object_iter_value(it))) return true;
        return false;
    case JSON_ARRAY:
        for (size_t i = 0; i < json_array_size(v); i++)
            if (holds_huge(json_array_get(v, i))) return true;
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

// The block's column of the key: the one at the member's position when its
// key is the same (records of one shape), else found by name, else new.
ks_block_column *column_of(ks_block *b, size_t position, const char *key, size_t length) {
    auto same = [&](const ks_block_column *c) {
        return c->key_length == length && memcmp(b->keys.bytes + c->key, key, length) == 0;
    };
    if (position < b->columns && same(b->cols + position)) return b->cols + position;
    for (size_t c = 0; c < b->columns; c++)
        if (same(b->cols + c)) return b->cols + c;
    if (!room_for_columns(b) || !ks_tape_room(&b->keys, length + 1)) return nullptr;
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
    c->key_length = length;
    memcpy(b->keys.bytes + b->keys.used, key, length);
    b->keys.used += length;
    // Ended as a key of the tape is, for a refusal that names it.
    b->keys.bytes[b->keys.used++] = 0;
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
        if (holds_huge(v)) return false;
        tag = ks_cell_other;
        bits = b->cells.used;
        if (!ks_tape_tree(&b->cells, v)) return false;
    }
    c->tags[row] = tag;
    c->values[row] = bits;
    c->seen |= 1u << tag;
    return true;
}

bool add_record(ks_block *b, const ks_span *span) {
    json_error_t error;
    json_t *root = json_loadb(reinterpret_cast<const char *>(span->text), span->length, load_flags, &error);
    if (root == nullptr) return false;
    bool ok = json_is_object(root) && !(span->may_hold_nul && memchr(span->text, 0, span->length));
    size_t position = 0;
    for (void *it = ok ? json_object_iter(root) : nullptr; it != nullptr && ok;
         it = json_object_iter_next(root, it), position++) {
        size_t length = json_object_iter_key_len(it);
        ks_block_column *c = length > INT_MAX ? nullptr : column_of(b, position, json_object_iter_key(it), length);
        ok = c != nullptr && put(b, c, b->rows, json_object_iter_value(it));
    }
    json_decref(root);
    b->rows++;
    return ok;
}

} // namespace

void ks_block_make(ks_block *b, const ks_span *spans, size_t n) {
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
        if (!add_record(b, spans + i)) {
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
