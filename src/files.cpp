// Files: reading plain and compressed files with every check of the formats
// kept, and writing a file so that it lands whole or not at all. R's own
// gzfile() and bzfile() return what came before the damage of a truncated
// stream without a word, and a write through file() is renamed into place
// even when its last buffer failed; both are done here with the libraries and
// system calls themselves, so that every failure is seen.
//
// A reader or writer is an R external pointer that owns its file descriptor,
// its codec state and its buffers (all from malloc, never from R), so that an
// R error between two calls leaks nothing: the finalizer closes the file and,
// for a writer, removes its temporary file. No routine here calls into R
// while it holds memory that the handle does not own.
#include "kestle.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class codec { plain, gzip, bzip2, xz };

constexpr size_t io_buffer_size = 1 << 16;

// The reasons that reach the user, after "cannot read 'path': ". Where the
// data ends before its stream does, the format cannot tell a cut file from
// one damaged so that its stream seems to go on.
constexpr const char *truncated_reason =
    "the compressed data ends early (the file is truncated, or damaged where its stream seemed to go on)";
constexpr const char *trailing_reason =
    "the file has bytes after the end of its compressed data that are not another stream "
    "(appended garbage, or damage)";

struct file_state {
    int fd;
    codec kind;
    bool writing;
    bool replace;     // a writer's temporary file is renamed over the target
    bool stream_open; // the codec's state is initialised
    bool stream_done; // a reader's codec reached the end of its last stream
    bool input_done;  // a reader's file is at its end
    bool after_member; // a reader's codec ended a stream: what follows must be another
    unsigned polls;    // codec steps, for a look for an interrupt now and then
    bool off_thread;   // read by a thread of the read pipeline: no look, no R
    unsigned char *buffer; // compressed bytes: a reader's input, a writer's output
    size_t buffer_used;    // a reader's input bytes not yet given to the codec
    bool fed;              // a reader's bytes come from R (a connection), not from fd
    bool starved;          // such a reader has used all it was given, and more may come
    size_t capacity;       // of buffer
    bool windowed;         // a reader gives only the bytes of a window
    size_t remaining;      // of that window
    unsigned char *next;   // where they start
    char *temporary;       // a writer's temporary file, until renamed
    char *target;          // the file a writer replaces or writes into
    char message[256];     // a reason composed for this handle
    z_stream z;
    bz_stream bz;
    lzma_stream lz;
};
static_assert(std::is_trivially_destructible_v<file_state>);

SEXP reader_tag(void) {
    return Rf_install("kestle_file_reader");
}

SEXP writer_tag(void) {
    return Rf_install("kestle_file_writer");
}

void end_codec(file_state *h) {
    if (!h->stream_open) return;
    h->stream_open = false;
    switch (h->kind) {
    case codec::gzip:
        if (h->writing) deflateEnd(&h->z);
        else inflateEnd(&h->z);
        break;
    case codec::bzip2:
        if (h->writing) BZ2_bzCompressEnd(&h->bz);
        else BZ2_bzDecompressEnd(&h->bz);
        break;
    case codec::xz:
        lzma_end(&h->lz);
        break;
    case codec::plain:
        break;
    }
}

// Gives back everything the handle holds; a writer's temporary file goes too.
void release(file_state *h) {
    end_codec(h);
    if (h->fd >= 0) close(h->fd);
    h->fd = -1;
    if (h->temporary != nullptr) unlink(h->temporary);
    free(h->temporary);
    free(h->target);
    free(h->buffer);
    h->temporary = h->target = nullptr;
    h->buffer = nullptr;
}

void finalize(SEXP x) {
    auto *h = static_cast<file_state *>(R_ExternalPtrAddr(x));
    if (h == nullptr) return;
    R_ClearExternalPtr(x);
    release(h);
    free(h);
}

// A fresh handle owned by a new external pointer, before anything is opened.
SEXP new_handle(SEXP tag, bool writing, file_state **out) {
    SEXP x = Rf_protect(R_MakeExternalPtr(nullptr, tag, R_NilValue));
    R_RegisterCFinalizerEx(x, finalize, TRUE);
    auto *h = static_cast<file_state *>(calloc(1, sizeof(file_state)));
    if (h == nullptr) Rf_error("cannot allocate a file handle");
    h->fd = -1;
    h->writing = writing;
    R_SetExternalPtrAddr(x, h);
    Rf_unprotect(1);
    *out = h;
    return x;
}

file_state *handle_of(SEXP x, SEXP tag) {
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != tag)
        Rf_error("internal: not a kestle file handle");
    auto *h = static_cast<file_state *>(R_ExternalPtrAddr(x));
    if (h == nullptr) Rf_error("internal: the file handle is closed");
    return h;
}

const char *path_arg(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == R_NaString)
        Rf_error("internal: a path must be a single string");
    return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

// A reason for the caller to put after "cannot read/write 'path': ", or R's
// NULL for success.
SEXP reason(const char *text) {
    return Rf_mkString(text);
}

SEXP system_reason(int error) {
    return reason(strerror(error));
}

bool ends_with(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

codec codec_of_name(const char *path) {
    if (ends_with(path, ".gz")) return codec::gzip;
    if (ends_with(path, ".bz2")) return codec::bzip2;
    if (ends_with(path, ".xz")) return codec::xz;
    return codec::plain;
}

codec codec_of_magic(const unsigned char *b, size_t n) {
    if (n >= 2 && b[0] == 0x1f && b[1] == 0x8b) return codec::gzip;
    if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return codec::bzip2;
    if (n >= 6 && memcmp(b, "\xFD" "7zXZ\0", 6) == 0) return codec::xz;
    return codec::plain;
}

const char *codec_name(codec kind) {
    switch (kind) {
    case codec::gzip:
        return "gzip";
    case codec::bzip2:
        return "bzip2";
    case codec::xz:
        return "xz";
    case codec::plain:
        break;
    }
    return "plain";
}

// Reads up to n bytes, retrying short reads; -1 with errno on failure.
ssize_t read_full(int fd, unsigned char *to, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool write_full(int fd, const unsigned char *from, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, from, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        from += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---------------------------------------------------------------- reading

// Refills a reader's input when the codec has used it all. Returns an errno,
// or 0.
int refill(file_state *h) {
    if (h->buffer_used > 0 || h->input_done) return 0;
    if (h->fed) {
        // The caller gives the next bytes (ks_stream_feed) and asks again.
        h->starved = true;
        return 0;
    }
    ssize_t r = read_full(h->fd, h->buffer, io_buffer_size);
    if (r < 0) return errno;
    if (r == 0) h->input_done = true;
    h->next = h->buffer;
    h->buffer_used = static_cast<size_t>(r);
    return 0;
}

// Starts (or, for a member that follows another, restarts) the codec.
const char *start_decoder(file_state *h) {
    bool ok = false;
    switch (h->kind) {
    case codec::gzip:
        // 16: a gzip header and trailer, whose CRC and length are checked.
        ok = inflateInit2(&h->z, 15 + 16) == Z_OK;
        break;
    case codec::bzip2:
        ok = BZ2_bzDecompressInit(&h->bz, 0, 0) == BZ_OK;
        break;
    case codec::xz:
        // Concatenated streams are one file, as xz(1) reads them; they are
        // joined here, as gzip's and bzip2's are, so that what follows a
        // stream is seen to be another one or not.
        ok = lzma_stream_decoder(&h->lz, UINT64_MAX, 0) == LZMA_OK;
        break;
    case codec::plain:
        return nullptr;
    }
    if (!ok) return "cannot start the decompressor (out of memory?)";
    h->stream_open = true;
    return nullptr;
}

// Every so many codec steps (about a megabyte of input or output), a look
// for an interrupt: the handle owns all that a step holds, so the jump
// leaks nothing, and its finalizer gives everything back.
void poll_interrupt(file_state *h) {
    if (++h->polls % 16 == 0 && !h->off_thread) R_CheckUserInterrupt();
}

const unsigned char gzip_magic[] = {0x1f, 0x8b};
const unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
const unsigned char xz_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0};

// After a stream has ended, the bytes that follow start another stream of
// the same format (xz may pad between streams with zero bytes). Returns
// nullptr, or the reason they do not.
const char *check_next_member(file_state *h) {
    if (h->kind == codec::xz) {
        while (h->buffer_used > 0 && *h->next == 0) {
            h->next++;
            h->buffer_used--;
        }
        if (h->buffer_used == 0) return nullptr; // padding to the end, or more to come
    }
    const unsigned char *magic = h->kind == codec::gzip    ? gzip_magic
                                 : h->kind == codec::bzip2 ? bzip2_magic
                                                           : xz_magic;
    size_t length = h->kind == codec::gzip    ? sizeof gzip_magic
                    : h->kind == codec::bzip2 ? sizeof bzip2_magic
                                              : sizeof xz_magic;
    // What the buffer holds of the magic is compared; the codec checks the rest.
    size_t n = h->buffer_used < length ? h->buffer_used : length;
    if (memcmp(h->next, magic, n) != 0 || (h->input_done && n < length)) return trailing_reason;
    h->after_member = false;
    return nullptr;
}

// Decompresses into to[0, n) and sets *got; returns nullptr or the reason.
const char *decode(file_state *h, unsigned char *to, size_t n, size_t *got) {
    *got = 0;
    while (*got < n && !h->stream_done) {
        poll_interrupt(h);
        if (h->kind == codec::plain && !h->fed && h->buffer_used == 0 && !h->input_done) {
            // Plain text goes straight to the caller, without the buffer.
            size_t want = n - *got;
            if (h->windowed && want > h->remaining) want = h->remaining;
            ssize_t r = want == 0 ? 0 : read_full(h->fd, to + *got, want);
            if (h->windowed) h->remaining -= static_cast<size_t>(r > 0 ? r : 0);
            if (r < 0) return strerror(errno);
            if (r == 0) h->input_done = true;
            *got += static_cast<size_t>(r);
            continue;
        }
        int error = refill(h);
        if (error != 0) return strerror(error);
        if (h->starved) break;
        if (h->buffer_used == 0 && !h->stream_open) {
            // The file ended between streams: a clean end.
            h->stream_done = true;
            break;
        }
        if (!h->stream_open && h->after_member) {
            const char *failed = check_next_member(h);
            if (failed != nullptr) return failed;
            if (h->after_member) continue; // xz padding used the buffer up
        }
        if (!h->stream_open) {
            const char *failed = start_decoder(h);
            if (failed != nullptr) return failed;
        }
        size_t before_in = h->buffer_used;
        size_t room = n - *got;
        size_t produced = 0, consumed = 0;
        bool member_end = false;
        switch (h->kind) {
        case codec::gzip: {
            h->z.next_in = h->next;
            h->z.avail_in = static_cast<uInt>(before_in);
            h->z.next_out = to + *got;
            h->z.avail_out = static_cast<uInt>(room > UINT_MAX ? UINT_MAX : room);
            uInt out_before = h->z.avail_out;
            int status = inflate(&h->z, Z_NO_FLUSH);
            produced = out_before - h->z.avail_out;
            consumed = before_in - h->z.avail_in;
            if (status == Z_STREAM_END) {
                member_end = true;
            } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
                // zlib names the check that failed: "incorrect data check"
                // (the CRC), "incorrect length check", "invalid distance ...".
                snprintf(h->message, sizeof h->message, "the gzip data is corrupted (%s)",
                         h->z.msg != nullptr ? h->z.msg : "its check failed");
                return h->message;
            }
            else if (status == Z_MEM_ERROR) return "out of memory while decompressing";
            else if (status != Z_OK && status != Z_BUF_ERROR) return "the gzip data is corrupted";
            break;
        }
        case codec::bzip2: {
            h->bz.next_in = reinterpret_cast<char *>(h->next);
            h->bz.avail_in = static_cast<unsigned>(before_in);
            h->bz.next_out = reinterpret_cast<char *>(to + *got);
            h->bz.avail_out = static_cast<unsigned>(room > UINT_MAX ? UINT_MAX : room);
            unsigned out_before = h->bz.avail_out;
            int status = BZ2_bzDecompress(&h->bz);
            produced = out_before - h->bz.avail_out;
            consumed = before_in - h->bz.avail_in;
            if (status == BZ_STREAM_END) member_end = true;
            else if (status == BZ_MEM_ERROR) return "out of memory while decompressing";
            else if (status == BZ_DATA_ERROR_MAGIC)
                return "the bzip2 data is corrupted (a stream does not start with bzip2's magic bytes)";
            else if (status != BZ_OK)
                return "the bzip2 data is corrupted (a block's CRC or structure is wrong)";
            break;
        }
        case codec::xz: {
            h->lz.next_in = h->next;
            h->lz.avail_in = before_in;
            h->lz.next_out = to + *got;
            h->lz.avail_out = room;
            lzma_ret status = lzma_code(&h->lz, h->input_done ? LZMA_FINISH : LZMA_RUN);
            produced = room - h->lz.avail_out;
            consumed = before_in - h->lz.avail_in;
            if (status == LZMA_STREAM_END) {
                member_end = true;
            } else if (status == LZMA_BUF_ERROR && h->input_done) {
                return truncated_reason;
            } else if (status == LZMA_MEM_ERROR || status == LZMA_MEMLIMIT_ERROR) {
                return "out of memory while decompressing";
            } else if (status == LZMA_FORMAT_ERROR) {
                return "the xz data is corrupted (a stream does not start with xz's magic bytes)";
            } else if (status == LZMA_DATA_ERROR) {
                return "the xz data is corrupted (a block, an index or a check does not match)";
            } else if (status != LZMA_OK && status != LZMA_BUF_ERROR) {
                return "the xz data is corrupted (its headers are not valid)";
            }
            break;
        }
        case codec::plain: {
            size_t take = before_in < room ? before_in : room;
            memcpy(to + *got, h->next, take);
            produced = consumed = take;
            break;
        }
        }
        // Nothing more can come from a stream whose file has ended.
        if (produced == 0 && consumed == 0 && !member_end && !h->stream_done &&
            h->buffer_used == 0 && h->input_done)
            return truncated_reason;
        h->next += consumed;
        h->buffer_used -= consumed;
        *got += produced;
        if (member_end) {
            // Another member may follow (concatenated files): it is started
            // afresh when its bytes arrive; the end of the file here is a
            // clean end.
            end_codec(h);
            h->after_member = true;
        }
    }
    return nullptr;
}

} // namespace

// Opens a file for reading; its codec is told by its first bytes. A name
// ending in .gz, .bz2 or .xz whose bytes are not of that format is refused:
// it is damaged (or empty), and reading it as plain text would hide that.
SEXP ks_file_open(SEXP path) {
    const char *name = path_arg(path);
    file_state *h;
    SEXP x = Rf_protect(new_handle(reader_tag(), false, &h));
    h->buffer = static_cast<unsigned char *>(malloc(io_buffer_size));
    if (h->buffer == nullptr) Rf_error("cannot allocate a read buffer");
    h->fd = open(name, O_RDONLY | O_CLOEXEC);
    if (h->fd < 0) {
        Rf_unprotect(1);
        return system_reason(errno);
    }
    int error = refill(h);
    if (error != 0) {
        Rf_unprotect(1);
        return system_reason(error);
    }
    h->kind = codec_of_magic(h->next, h->buffer_used);
    codec named = codec_of_name(name);
    if (named != codec::plain && named != h->kind) {
        char message[128];
        snprintf(message, sizeof message, "it is not %s data (the file is empty or damaged)",
                 codec_name(named));
        Rf_unprotect(1);
        return reason(message);
    }
    Rf_unprotect(1);
    return x;
}

ks_file_source ks_file_source_of(SEXP reader) {
    return {handle_of(reader, reader_tag())};
}

// The pipeline's reader thread reads while R's thread converts: the handle
// is the thread's alone until it is joined, and no look for an interrupt
// (R's) is made on it.
const char *ks_file_source_read(ks_file_source source, unsigned char *to, size_t n, size_t *got) {
    auto *h = static_cast<file_state *>(source.state);
    h->off_thread = true;
    const char *failed = decode(h, to, n, got);
    h->off_thread = false;
    return failed;
}

// Up to n bytes of the file's text: fewer only at its end, none after it. A
// failure gives its reason as a string.
SEXP ks_file_read(SEXP reader, SEXP size) {
    file_state *h = handle_of(reader, reader_tag());
    double n = Rf_asReal(size);
    if (!(n >= 0 && n <= R_XLEN_T_MAX)) Rf_error("internal: a read size must be a count");
    SEXP out = Rf_protect(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
    size_t got;
    const char *failed = decode(h, RAW(out), static_cast<size_t>(n), &got);
    if (failed != nullptr) {
        Rf_unprotect(1);
        return reason(failed);
    }
    if (got == 0 && h->starved) {
        // A reader fed from R: nothing comes until it is given more bytes.
        Rf_unprotect(1);
        return R_NilValue;
    }
    if (got < static_cast<size_t>(n)) out = Rf_xlengthgets(out, static_cast<R_xlen_t>(got));
    Rf_unprotect(1);
    return out;
}

// A reader of compressed bytes that R reads from a connection: NULL and
// the first bytes make one (its codec told by them), a reader and more
// bytes give it them, and an empty raw vector says the connection has
// ended. ks_file_read then decompresses with every check a file gets, and
// gives NULL when it needs more. Only a reader that has used all it was
// given is fed.
SEXP ks_stream_feed(SEXP reader, SEXP bytes) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("internal: a reader is fed a raw vector");
    size_t n = static_cast<size_t>(XLENGTH(bytes));
    file_state *h;
    SEXP x = reader;
    if (reader == R_NilValue) {
        x = Rf_protect(new_handle(reader_tag(), false, &h));
        h->fed = true;
        h->kind = codec_of_magic(RAW(bytes), n);
        if (h->kind == codec::plain) Rf_error("internal: a fed reader is for compressed bytes");
    } else {
        h = handle_of(reader, reader_tag());
        if (!h->fed || h->buffer_used > 0) Rf_error("internal: this reader is not waiting for bytes");
        Rf_protect(x);
    }
    if (n > h->capacity) {
        auto *grown = static_cast<unsigned char *>(realloc(h->buffer, n));
        if (grown == nullptr) Rf_error("cannot allocate a read buffer");
        h->buffer = grown;
        h->capacity = n;
    }
    if (n > 0) memcpy(h->buffer, RAW(bytes), n);
    h->next = h->buffer;
    h->buffer_used = n;
    h->starved = false;
    if (n == 0) h->input_done = true;
    Rf_unprotect(1);
    return x;
}

// The system's words for the failures that a file error names by a code
// of its own, in this process's language: R's connections report them in
// the same words.
SEXP ks_file_codes(void) {
    struct known {
        const char *code;
        int error;
    };
    const known table[] = {
        {"not_found", ENOENT},          {"not_found", ENOTDIR},
        {"permission_denied", EACCES},  {"permission_denied", EPERM},
        {"permission_denied", EROFS},   {"is_directory", EISDIR},
        {"link_loop", ELOOP},           {"no_space", ENOSPC},
#ifdef EDQUOT
        {"no_space", EDQUOT},
#endif
    };
    constexpr R_xlen_t n = sizeof table / sizeof table[0];
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SET_STRING_ELT(out, i, Rf_mkChar(strerror(table[i].error)));
        SET_STRING_ELT(names, i, Rf_mkChar(table[i].code));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    Rf_unprotect(2);
    return out;
}

namespace {

// A forward search of a plain file for line starts: a line starts at the
// beginning of the file (after a byte order mark, when there is one) and
// after each newline. Offsets are asked in increasing order, so that the
// file is read at most once, whatever their number.
struct line_search {
    int fd;
    off_t size;
    off_t first;       // the first line start
    off_t last_asked;  // the last offset asked, and its answer
    off_t last_found;
    unsigned char *chunk;
    off_t chunk_at;    // the file's bytes [chunk_at, chunk_at + chunk_length) are in chunk
    size_t chunk_length;
    unsigned reads;
};
static_assert(std::is_trivially_destructible_v<line_search>);
constexpr size_t line_chunk = 1 << 16;

line_search start_line_search(int fd, off_t size) {
    unsigned char head[3];
    bool bom = size >= 3 && pread(fd, head, 3, 0) == 3 && memcmp(head, "\xEF\xBB\xBF", 3) == 0;
    auto *chunk = reinterpret_cast<unsigned char *>(R_alloc(line_chunk, 1));
    return {fd, size, bom ? 3 : 0, -1, -1, chunk, 0, 0, 0};
}

// An offset past the file (any double, however large) is the file's end.
off_t file_offset(double at, off_t size) {
    return at >= static_cast<double>(size) ? size : static_cast<off_t>(at);
}

// The first line start at or after pos; the size when none is; -1 on a
// read failure. pos is no smaller than the last one asked.
off_t next_line_start(line_search *s, off_t pos) {
    if (pos <= s->first) return s->first < s->size ? s->first : s->size;
    // No line starts between the last offset asked and its answer.
    if (pos >= s->last_asked && pos <= s->last_found) return s->last_found;
    off_t found = s->size;
    for (off_t at = pos - 1; at < s->size;) {
        if (at < s->chunk_at || at >= s->chunk_at + static_cast<off_t>(s->chunk_length)) {
            if (++s->reads % 16 == 0) R_CheckUserInterrupt();
            ssize_t got = pread(s->fd, s->chunk, line_chunk, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (got == 0) break;
            s->chunk_at = at;
            s->chunk_length = static_cast<size_t>(got);
        }
        size_t from = static_cast<size_t>(at - s->chunk_at);
        const void *nl = memchr(s->chunk + from, '\n', s->chunk_length - from);
        if (nl != nullptr) {
            found = s->chunk_at + (static_cast<const unsigned char *>(nl) - s->chunk) + 1;
            break;
        }
        at = s->chunk_at + static_cast<off_t>(s->chunk_length);
    }
    s->last_asked = pos;
    s->last_found = found;
    return found;
}

} // namespace

// Limits a plain file's reader to the lines that start in [start, end):
// from the first line start at or after start to the first at or after end.
// Returns c(first, last) as byte offsets, or a reason string.
SEXP ks_file_window(SEXP reader, SEXP range) {
    file_state *h = handle_of(reader, reader_tag());
    if (TYPEOF(range) != REALSXP || XLENGTH(range) != 2) Rf_error("internal: a range is two numbers");
    struct stat st;
    if (h->kind != codec::plain)
        return reason("a compressed file cannot be read from a byte offset (it cannot seek); "
                      "read it whole, or decompress it first");
    if (fstat(h->fd, &st) != 0) return system_reason(errno);
    if (!S_ISREG(st.st_mode)) return reason("only a regular file can be read from a byte offset");
    off_t size = st.st_size;
    line_search search = start_line_search(h->fd, size);
    off_t from = next_line_start(&search, file_offset(REAL(range)[0], size));
    off_t to = from < 0 ? from : next_line_start(&search, file_offset(REAL(range)[1], size));
    if (from < 0 || to < 0) return system_reason(errno);
    if (to < from) to = from;
    if (lseek(h->fd, from, SEEK_SET) < 0) return system_reason(errno);
    h->buffer_used = 0;
    h->input_done = false;
    h->windowed = true;
    h->remaining = static_cast<size_t>(to - from);
    SEXP out = Rf_allocVector(REALSXP, 2);
    REAL(out)[0] = static_cast<double>(from);
    REAL(out)[1] = static_cast<double>(to);
    return out;
}

// The line starts at or after each of the offsets (in increasing order) of
// a plain file, for cutting it into ranges; a reason string on failure.
SEXP ks_file_line_starts(SEXP reader, SEXP offsets) {
    file_state *h = handle_of(reader, reader_tag());
    struct stat st;
    if (TYPEOF(offsets) != REALSXP) Rf_error("internal: offsets are numbers");
    if (h->kind != codec::plain)
        return reason("a compressed file cannot be cut into byte ranges (it cannot seek)");
    if (fstat(h->fd, &st) != 0) return system_reason(errno);
    if (!S_ISREG(st.st_mode)) return reason("only a regular file can be cut into byte ranges");
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, XLENGTH(offsets)));
    line_search search = start_line_search(h->fd, st.st_size);
    off_t previous = 0;
    for (R_xlen_t i = 0; i < XLENGTH(offsets); i++) {
        off_t pos = file_offset(REAL(offsets)[i], st.st_size);
        if (pos < previous) Rf_error("internal: offsets must increase");
        previous = pos;
        off_t at = next_line_start(&search, pos);
        if (at < 0) {
            Rf_unprotect(1);
            return system_reason(errno);
        }
        REAL(out)[i] = static_cast<double>(at);
    }
    Rf_unprotect(1);
    return out;
}

// The lines of a plain file in the bytes [from, to), a last one without its
// newline included, or NA when they cannot be counted: a table reader makes
// its columns at their length from it. The reader's own position is left as
// it is. Counting reads the bytes once more, from the page cache when the
// file fits in memory (and then the table that it becomes fits too).
SEXP ks_file_count_lines(SEXP reader, SEXP range) {
    file_state *h = handle_of(reader, reader_tag());
    if (TYPEOF(range) != REALSXP || XLENGTH(range) != 2) Rf_error("internal: a range is two numbers");
    if (h->kind != codec::plain) return Rf_ScalarReal(NA_REAL);
    auto from = static_cast<off_t>(REAL(range)[0]), to = static_cast<off_t>(REAL(range)[1]);
    constexpr size_t piece = 1 << 20;
    auto *bytes = reinterpret_cast<unsigned char *>(R_alloc(piece, 1));
    double lines = 0;
    unsigned char last = '\n';
    while (from < to) {
        size_t want = static_cast<size_t>(to - from) < piece ? static_cast<size_t>(to - from) : piece;
        ssize_t got = pread(h->fd, bytes, want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Rf_ScalarReal(NA_REAL);
        lines += static_cast<double>(ks_count_newlines(bytes, static_cast<size_t>(got)));
        last = bytes[got - 1];
        from += got;
    }
    return Rf_ScalarReal(lines + (last != '\n'));
}

// The size of an open plain file, or NA: enough to read it in one block.
SEXP ks_file_size(SEXP reader) {
    file_state *h = handle_of(reader, reader_tag());
    struct stat st;
    if (h->kind != codec::plain || fstat(h->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Rf_ScalarReal(NA_REAL);
    return Rf_ScalarReal(static_cast<double>(st.st_size));
}

// Closes a reader, or gives up a writer: its temporary file is removed and
// the target stays as it was.
SEXP ks_file_close(SEXP x) {
    if (TYPEOF(x) == EXTPTRSXP) finalize(x);
    return R_NilValue;
}

// ---------------------------------------------------------------- writing

namespace {

// The file that writing to path changes: symbolic links are followed, so
// that a link stays a link and the file it names gets the text. A link that
// names no file yet names the file to create. nullptr with errno ELOOP for
// links that lead round in a loop (they name no file, and a new one put in
// their place would break the loop unasked), ENOMEM without memory.
char *resolve_target(const char *path) {
    char *resolved = realpath(path, nullptr);
    if (resolved != nullptr) return resolved;
    if (errno == ELOOP) return nullptr;
    char *current = strdup(path);
    for (int hops = 0; current != nullptr; hops++) {
        struct stat st;
        if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        if (hops == 40) {
            free(current);
            errno = ELOOP;
            return nullptr;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(current, link, sizeof link - 1);
        if (n < 0) return current;
        link[n] = '\0';
        char *next;
        if (link[0] == '/') {
            next = strdup(link);
        } else {
            const char *slash = strrchr(current, '/');
            size_t folder = slash ? static_cast<size_t>(slash - current) + 1 : 0;
            next = static_cast<char *>(malloc(folder + static_cast<size_t>(n) + 1));
            if (next != nullptr) {
                memcpy(next, current, folder);
                memcpy(next + folder, link, static_cast<size_t>(n) + 1);
            }
        }
        free(current);
        current = next;
    }
    errno = ENOMEM;
    return nullptr;
}

// The descriptor that a path names, as a shell's redirection reads it:
// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (or this
// process's id for self) name one of this process's descriptors; -1 for any
// other path. Such a path is written into the descriptor as it stands:
// reopened, it could be truncated (stdout appended to a log), and replaced,
// the file the shell opened would lose what it held.
int own_descriptor(const char *path) {
    if (strcmp(path, "/dev/stdout") == 0) return 1;
    if (strcmp(path, "/dev/stderr") == 0) return 2;
    const char *number = nullptr;
    char self[64];
    snprintf(self, sizeof self, "/proc/%ld/fd/", static_cast<long>(getpid()));
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                               static_cast<const char *>(self)}) {
        if (strncmp(path, prefix, strlen(prefix)) == 0) number = path + strlen(prefix);
    }
    if (number == nullptr || *number == '\0') return -1;
    long fd = 0;
    for (const char *c = number; *c; c++) {
        if (*c < '0' || *c > '9' || fd > INT_MAX / 10) return -1;
        fd = fd * 10 + (*c - '0');
    }
    return static_cast<int>(fd);
}

// Another process's descriptor (/proc/PID/fd/N): it can only be opened
// anew, and is, without truncation and appending, as ">>" would.
bool other_descriptor(const char *path) {
    if (strncmp(path, "/proc/", 6) != 0) return false;
    const char *fd = strstr(path + 6, "/fd/");
    if (fd == nullptr || fd == path + 6 || strchr(fd + 4, '/') != nullptr || fd[4] == '\0')
        return false;
    for (const char *c = path + 6; c < fd; c++)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The folder of a path, as a new string ("." for a bare name).
char *folder_of(const char *path) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) return strdup(".");
    if (slash == path) return strdup("/");
    size_t n = static_cast<size_t>(slash - path);
    auto *out = static_cast<char *>(malloc(n + 1));
    if (out != nullptr) {
        memcpy(out, path, n);
        out[n] = '\0';
    }
    return out;
}

const char *start_encoder(file_state *h) {
    bool ok = true;
    switch (h->kind) {
    case codec::gzip:
        ok = deflateInit2(&h->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
        break;
    case codec::bzip2:
        ok = BZ2_bzCompressInit(&h->bz, 9, 0, 0) == BZ_OK;
        break;
    case codec::xz:
        ok = lzma_easy_encoder(&h->lz, 6, LZMA_CHECK_CRC64) == LZMA_OK;
        break;
    case codec::plain:
        return nullptr;
    }
    if (!ok) return "cannot start the compressor (out of memory?)";
    h->stream_open = true;
    return nullptr;
}

// Compresses n bytes (or, with finish, the end of the stream) and writes the
// output as it fills the buffer. Returns nullptr or the reason. The input
// goes to the codec a megabyte at most at a time (xz takes about a second
// for one), so that an interrupt is seen between steps.
constexpr size_t encode_step = 1 << 20;
const char *encode_out(file_state *h, const unsigned char *from, size_t n, bool finish) {
    if (h->kind == codec::plain) return write_full(h->fd, from, n) ? nullptr : strerror(errno);
    for (;;) {
        R_CheckUserInterrupt();
        size_t produced = 0;
        bool done = false;
        switch (h->kind) {
        case codec::gzip: {
            uInt chunk = static_cast<uInt>(n > encode_step ? encode_step : n);
            h->z.next_in = const_cast<unsigned char *>(from);
            h->z.avail_in = chunk;
            h->z.next_out = h->buffer;
            h->z.avail_out = io_buffer_size;
            int status = deflate(&h->z, finish && chunk == n ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) return "the compressor failed";
            produced = io_buffer_size - h->z.avail_out;
            n -= chunk - h->z.avail_in;
            from += chunk - h->z.avail_in;
            done = finish ? status == Z_STREAM_END : (n == 0 && h->z.avail_out != 0);
            break;
        }
        case codec::bzip2: {
            unsigned chunk = static_cast<unsigned>(n > encode_step ? encode_step : n);
            h->bz.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(from));
            h->bz.avail_in = chunk;
            h->bz.next_out = reinterpret_cast<char *>(h->buffer);
            h->bz.avail_out = io_buffer_size;
            int status = BZ2_bzCompress(&h->bz, finish && chunk == n ? BZ_FINISH : BZ_RUN);
            // A run step with no input left and no output pending makes no
            // progress, which libbz2 reports as a parameter error: it comes
            // after a step whose output filled the buffer exactly.
            if (status == BZ_PARAM_ERROR && !finish && chunk == 0) return nullptr;
            if (status < 0) return "the compressor failed";
            produced = io_buffer_size - h->bz.avail_out;
            n -= chunk - h->bz.avail_in;
            from += chunk - h->bz.avail_in;
            done = finish ? status == BZ_STREAM_END : (n == 0 && h->bz.avail_out != 0);
            break;
        }
        case codec::xz: {
            size_t chunk = n > encode_step ? encode_step : n;
            h->lz.next_in = from;
            h->lz.avail_in = chunk;
            h->lz.next_out = h->buffer;
            h->lz.avail_out = io_buffer_size;
            lzma_ret status = lzma_code(&h->lz, finish && chunk == n ? LZMA_FINISH : LZMA_RUN);
            if (status != LZMA_OK && status != LZMA_STREAM_END) return "the compressor failed";
            produced = io_buffer_size - h->lz.avail_out;
            from += chunk - h->lz.avail_in;
            n -= chunk - h->lz.avail_in;
            done = finish ? status == LZMA_STREAM_END : (n == 0 && h->lz.avail_out != 0);
            break;
        }
        case codec::plain:
            break;
        }
        if (produced > 0 && !write_full(h->fd, h->buffer, produced)) return strerror(errno);
        if (done) return nullptr;
    }
}

// The new file takes the old one's permission bits, and its owner and group
// where the process may set them; a new file gets the usual 0666 less umask.
void copy_ownership(int fd, const struct stat *old) {
    if (old == nullptr) {
        mode_t mask = umask(0);
        umask(mask);
        (void)fchmod(fd, 0666 & ~mask);
        return;
    }
    // Owner first: changing it clears the set-user-ID bit that fchmod sets.
    if (fchown(fd, old->st_uid, old->st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
        // The process may set neither: the new file keeps its own.
    }
    (void)fchmod(fd, old->st_mode & 07777);
}

} // namespace

// Opens the file that path names for writing, compressed by its name's
// ending. A regular file (or a new one) is written to a temporary file in
// its folder, renamed over it by ks_file_commit; anything else (a FIFO, a
// device) is written into as it is. A failure gives its reason as a string.
SEXP ks_file_create(SEXP path) {
    const char *name = path_arg(path);
    file_state *h;
    SEXP x = Rf_protect(new_handle(writer_tag(), true, &h));
    h->kind = codec_of_name(name);
    h->buffer = static_cast<unsigned char *>(malloc(io_buffer_size));
    if (h->buffer == nullptr) Rf_error("cannot allocate a write buffer");
    const char *failed = nullptr;
    char message[512];
    int descriptor = own_descriptor(name);
    if (descriptor >= 0) {
        // What R has written to its console (buffered on stdout) goes first.
        R_FlushConsole();
        h->fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        if (h->fd < 0) failed = strerror(errno);
    } else if (other_descriptor(name)) {
        h->fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (h->fd < 0) failed = strerror(errno);
    } else {
        h->target = resolve_target(name);
        if (h->target == nullptr && errno != ELOOP) Rf_error("cannot allocate a path");
        if (h->target == nullptr) failed = strerror(ELOOP);
    }
    struct stat st;
    bool exists = failed == nullptr && h->target != nullptr && stat(h->target, &st) == 0;
    if (failed != nullptr || h->fd >= 0) {
        // Refused already, or a descriptor to write into as it is.
    } else if (exists && S_ISDIR(st.st_mode)) {
        failed = "it is a directory";
    } else if (exists && !S_ISREG(st.st_mode)) {
        h->fd = open(h->target, O_WRONLY | O_CLOEXEC);
        if (h->fd < 0) failed = strerror(errno);
    } else if (exists && access(h->target, W_OK) != 0) {
        // As file() would: a file that may not be written is not replaced.
        failed = strerror(errno);
    } else {
        char *folder = folder_of(h->target);
        struct stat folder_st;
        if (folder == nullptr) Rf_error("cannot allocate a path");
        size_t n = strlen(folder) + sizeof "/.kestle-XXXXXX";
        h->temporary = static_cast<char *>(malloc(n));
        if (h->temporary != nullptr) snprintf(h->temporary, n, "%s/.kestle-XXXXXX", folder);
        bool folder_exists = stat(folder, &folder_st) == 0 && S_ISDIR(folder_st.st_mode);
        free(folder);
        if (h->temporary == nullptr) Rf_error("cannot allocate a path");
        if (!folder_exists) {
            free(h->temporary);
            h->temporary = nullptr;
            failed = "its folder does not exist";
        } else if ((h->fd = mkstemp(h->temporary)) < 0) {
            int error = errno;
            free(h->temporary);
            h->temporary = nullptr;
            if (exists && (error == EACCES || error == EPERM || error == EROFS)) {
                snprintf(message, sizeof message,
                         "its folder cannot be written (%s), and a file is replaced whole through "
                         "a new file beside it; a connection (file(path, \"wb\")) writes in place",
                         strerror(error));
                failed = message;
            } else {
                failed = strerror(error);
            }
        } else {
            h->replace = true;
            copy_ownership(h->fd, exists ? &st : nullptr);
        }
    }
    if (failed == nullptr) failed = start_encoder(h);
    if (failed != nullptr) {
        SEXP why = Rf_protect(reason(failed));
        finalize(x);
        Rf_unprotect(2);
        return why;
    }
    Rf_unprotect(1);
    return x;
}

// Writes the bytes of a raw vector, or each string of a character vector
// (UTF-8 already) and a newline. A failure gives its reason as a string.
SEXP ks_file_write(SEXP writer, SEXP bytes) {
    file_state *h = handle_of(writer, writer_tag());
    const char *failed = nullptr;
    if (TYPEOF(bytes) == RAWSXP) {
        failed = encode_out(h, RAW(bytes), static_cast<size_t>(XLENGTH(bytes)), false);
    } else if (TYPEOF(bytes) == STRSXP) {
        const auto *newline = reinterpret_cast<const unsigned char *>("\n");
        for (R_xlen_t i = 0; failed == nullptr && i < XLENGTH(bytes); i++) {
            SEXP s = STRING_ELT(bytes, i);
            if (s == R_NaString) Rf_error("internal: NA text to write");
            failed = encode_out(h, reinterpret_cast<const unsigned char *>(R_CHAR(s)),
                                static_cast<size_t>(LENGTH(s)), false);
            if (failed == nullptr) failed = encode_out(h, newline, 1, false);
        }
    } else {
        Rf_error("internal: only raw vectors and text are written");
    }
    return failed == nullptr ? R_NilValue : reason(failed);
}

// Ends the stream, puts the file on disk and, for a replaced file, renames
// it over its target and puts the folder's new entry on disk. Until the
// rename succeeds the target is as it was; any failure removes the
// temporary file and gives its reason as a string.
SEXP ks_file_commit(SEXP writer) {
    file_state *h = handle_of(writer, writer_tag());
    const char *failed = nullptr;
    if (h->kind != codec::plain) failed = encode_out(h, nullptr, 0, true);
    end_codec(h);
    if (failed == nullptr && h->replace && fsync(h->fd) != 0) failed = strerror(errno);
    if (failed == nullptr) {
        int status = close(h->fd);
        h->fd = -1;
        if (status != 0) failed = strerror(errno);
    }
    if (failed == nullptr && h->replace) {
        if (rename(h->temporary, h->target) != 0) {
            failed = strerror(errno);
        } else {
            free(h->temporary);
            h->temporary = nullptr;
            char *folder = folder_of(h->target);
            int dir = folder ? open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            free(folder);
            // The rename is done: a folder that cannot be synced (some file
            // systems refuse) leaves the new file in place all the same.
            if (dir >= 0) {
                (void)fsync(dir);
                close(dir);
            }
        }
    }
    SEXP out = failed == nullptr ? R_NilValue : Rf_protect(reason(failed));
    finalize(writer);
    if (failed != nullptr) Rf_unprotect(1);
    return out;
}
