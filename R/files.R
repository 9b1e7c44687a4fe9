# Where bytes come from and go to: a path (plain, gzip, bzip2 or xz) or a
# connection. Every failure to open, read, create, write, flush, close or
# rename is a kestle_file_error that names the path as the caller gave it,
# with a code from the table in ?kestle_error.
# Paths go through the native file routines, which see every failure: R's own
# gzfile() returns what came before the damage of a truncated file, and a
# write through file() can fail at close with no more than a warning.

stop_file_error <- function(message, path, code) {
  stop(structure(
    class = c("kestle_file_error", "kestle_error", "error", "condition"),
    list(message = message, call = NULL, path = path, code = code)
  ))
}

# The code of a failure from its reason: kestle's own words first, then the
# system's (R's connections give them too), else what failed.
file_error_code <- function(reason, what) {
  own <- c(truncated = "compressed data ends early", corrupt = "data is corrupted",
           corrupt = "bytes after the end of its compressed data",
           corrupt = "data (the file is empty or damaged)", not_seekable = "cannot seek",
           not_seekable = "can be read from a byte offset",
           not_seekable = "can be cut into byte ranges", out_of_memory = "out of memory",
           is_directory = "it is a directory", not_found = "no such file",
           not_found = "its folder does not exist", permission_denied = "its folder cannot be written")
  for (known in list(own, system_words())) {
    hit <- vapply(known, grepl, NA, x = reason, fixed = TRUE)
    if (any(hit)) return(names(known)[which(hit)[[1L]]])
  }
  if (what %in% c("write", "create")) "write_failed" else "read_failed"
}

# The system's words for the failures with a code of their own, asked once.
codes_cache <- new.env(parent = emptyenv())
system_words <- function() {
  if (is.null(codes_cache$words)) codes_cache$words <- .Call(ks_file_codes)
  codes_cache$words
}

check_file <- function(file) {
  if (inherits(file, "connection")) return(invisible())
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop("`file` must be a single file path or a connection", call. = FALSE)
  }
}

# R says why a connection failed in the last clause of its warning; the rest
# of it names the connection as R opened it.
system_reason <- function(cond) {
  sub(".*: ", "", conditionMessage(cond))
}

connection_name <- function(con) {
  summary(con)$description
}

# Runs expr; any warning or error from it (R reports most connection
# failures as warnings) becomes a file error that says what could not be
# done to name. A failure to open counts as the read's or the write's, as
# `direction` says.
checked <- function(expr, what, name, direction = what) {
  fail <- function(cond) {
    reason <- system_reason(cond)
    stop_file_error(sprintf("cannot %s '%s': %s", what, name, reason), name,
                    file_error_code(reason, direction))
  }
  withCallingHandlers(expr, warning = fail, error = fail)
}

# Closes a connection, then reports a failure that R gave as a warning: the
# warning is let finish first, since leaving close() from inside it would
# leave the connection open.
close_checked <- function(con, name) {
  problem <- NULL
  withCallingHandlers(close(con), warning = function(w) {
    problem <<- w
    invokeRestart("muffleWarning")
  })
  if (!is.null(problem)) {
    reason <- system_reason(problem)
    stop_file_error(sprintf("cannot write '%s': %s", name, reason), name,
                    file_error_code(reason, "write"))
  }
}

# A native routine's answer: a reason (a string) is a file error.
native_checked <- function(out, what, name) {
  if (is.character(out)) {
    stop_file_error(sprintf("cannot %s '%s': %s", what, name, out), name, file_error_code(out, what))
  }
  out
}

is_text_mode <- function(con) {
  identical(summary(con)$text, "text")
}

# A text-mode connection converts text to or from the encoding it was opened
# with, and JSON is UTF-8. readChar() and writeChar() with useBytes move its
# bytes as they are, without that conversion (R warns that text mode was
# meant for lines: the bytes are what kestle wants). Connections without a
# byte road (text connections, the console) convert nothing: they move lines.
text_bytes_call <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("(read|write)Char\\(\\)", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

# An error that says a connection has no byte road.
no_byte_road <- function(e) grepl("not enabled for this connection", conditionMessage(e))

# An environment(kind, con, close, path, name, held, in_handler): kind is "file" (a native
# reader of a file), "stream" (a native reader of the compressed bytes of a
# binary connection, in reader), or "binary", "text" (bytes through
# readChar) or "lines" for a connection; close says whether the connection
# is ours to close; path is the file read, or NA for a connection; name is
# what a file error names; held is what R holds of a connection's input,
# read before its device; in_handler says a caller's handler is running
# (see hand()).
open_input <- function(file) {
  check_file(file)
  if (!inherits(file, "connection")) return(open_path(file))
  path <- named_file(file)
  if (!is.null(path)) {
    # Left for kestle to open, so kestle's to close: the file is read as a
    # path is, since R's decompressing connections do not report a cut or
    # damaged stream.
    close(file)
    return(open_path(path))
  }
  name <- connection_name(file)
  close <- !isOpen(file)
  if (close) checked(open(file, "rb"), "open", name, "read")
  kind <- if (is_text_mode(file)) "text" else "binary"
  input <- list2env(list(kind = kind, con = file, close = close, path = NA_character_,
                         name = name, held = raw(), in_handler = FALSE))
  withCallingHandlers(
    if (kind == "text") take_held(input) else take_compressed(input),
    error = function(e) close_input(input))
  input
}

# The file that an unopened connection of R's own names, or NULL: file(""),
# file("stdin") and the other kinds are read through R.
named_file <- function(con) {
  if (isOpen(con)) return(NULL)
  about <- summary(con)
  if (!about$class %in% c("file", "gzfile", "bzfile", "xzfile")) return(NULL)
  if (!nzchar(about$description) || (about$class == "file" && about$description == "stdin")) {
    return(NULL)
  }
  about$description
}

open_path <- function(file) {
  path <- path.expand(file)
  if (dir.exists(path)) {
    stop_file_error(sprintf("cannot read '%s': it is a directory", file), file, "is_directory")
  }
  # A link that leads nowhere is left for the system to name (a loop).
  link <- Sys.readlink(path)
  if (!file.exists(path) && (is.na(link) || !nzchar(link))) {
    stop_file_error(sprintf("cannot read '%s': no such file", file), file, "not_found")
  }
  reader <- native_checked(.Call(ks_file_open, path), "read", file)
  list2env(list(kind = "file", con = reader, close = TRUE, path = file, name = file, held = raw(),
                in_handler = FALSE))
}

# A binary connection whose bytes start with a gzip, bzip2 or xz signature
# (a url(), a pipe(), a rawConnection() of a compressed file) is
# decompressed here, with every check of its format; other bytes are read as
# they are, the first block held.
take_compressed <- function(input) {
  first <- raw()
  repeat {
    more <- checked(readBin(input$con, "raw", 1048576L), "read", input$name)
    first <- if (length(first)) c(first, more) else more
    if (length(more) == 0L || length(first) >= 6L) break
  }
  if (compressed(first)) {
    input$reader <- .Call(ks_stream_feed, NULL, first)
    input$kind <- "stream"
  } else {
    input$held <- first
  }
}

compressed <- function(bytes) {
  starts <- function(magic) length(bytes) >= length(magic) && all(bytes[seq_along(magic)] == magic)
  starts(as.raw(c(0x1f, 0x8b))) || starts(charToRaw("BZh")) ||
    starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))
}

# Hands a chunk to the caller's handler. While it runs, a refusal is the
# handler's own, not the input's: it passes through untouched.
hand <- function(input, handler, chunk) {
  input$in_handler <- TRUE
  handler(chunk)
  input$in_handler <- FALSE
}

# Evaluates a read of input record by record. A compressed file's damage
# shows as bytes that are not JSON before the format's own checks (at the
# end of a block or of the stream) find it: a refusal of its bytes is
# raised only once the rest of the stream has been checked, and a damaged
# stream is the file error it is.
checking_stream <- function(input, expr) {
  if (!checks_stream(input)) return(expr)
  withCallingHandlers(expr, kestle_parse_error = function(e) {
    if (input$in_handler) return()
    while (length(read_block(input, read_block_bytes())) > 0L) NULL
  })
}

# Whether input is a compressed stream, whose damage a refusal of its
# bytes waits for.
checks_stream <- function(input) input$kind %in% c("file", "stream") && is.na(input_size(input))

# What R holds of a text-mode connection's input ahead of its device. Lines
# pushed back come first. Then R's own buffer: R reads a text-mode
# connection (all but pipes, fifos, the console and files that are not
# regular) through a buffer of its own, ahead of the lines the caller took,
# and readChar() reads the device past it. A connection that can seek is
# put back where its reader stands, which drops that buffer; one that has
# been read from and cannot is refused, as is one that cannot tell where it
# stands (bzfile(), xzfile(), url()): no byte of it is skipped, and none is
# altered, as R's line reader would alter them (it ends a line at a lone
# "\r", and cuts one at a NUL).
take_held <- function(input) {
  con <- input$con
  pushed <- pushBackLength(con)
  if (pushed > 0L) {
    lines <- checked(readLines(con, pushed), "read", input$name)
    input$held <- charToRaw(paste0(lines, "\n", collapse = ""))
  }
  at <- suppressWarnings(tryCatch(seek(con), error = function(e) NA))
  if (!is.na(at) && at >= 0 && isSeekable(con)) return(stand_where_read(input, at))
  # Nothing read yet, or (-1) a device that is no regular file, which R
  # does not buffer.
  if (!is.na(at) && at <= 0) return()
  if (is.na(at) && summary(con)$class %in% c("pipe", "fifo", "terminal", "textConnection")) return()
  stop_file_error(sprintf(paste(
    "cannot read '%s' from where it stands: R reads a text-mode %s connection ahead of the lines",
    "it gives (decoding them, with an encoding), and cannot seek back to those bytes; pass the",
    "path, or the connection unopened, or open it in binary mode (\"rb\")"),
    input$name, summary(con)$class), input$name, "not_seekable")
}

# Seeks the device to where the caller's reads stand. R's line reader, when
# a lone "\r" has ended a line, has read the byte after it, which it holds to
# give next: that byte is the input's too.
stand_where_read <- function(input, at) {
  con <- input$con
  start <- at
  if (at >= 2) {
    checked(seek(con, at - 2), "read", input$name)
    two <- checked(suppressWarnings(readChar(con, c(1L, 1L), useBytes = TRUE)), "read", input$name)
    if (identical(two[[1L]], "\r") && !identical(two[[2L]], "\n")) start <- at - 1
  }
  if (at < 2 || start != at) checked(seek(con, start), "read", input$name)
}

close_input <- function(input) {
  if (input$kind == "file") return(.Call(ks_file_close, input$con))
  if (input$kind == "stream") .Call(ks_file_close, input$reader)
  if (input$close) close(input$con)
}

# Up to n bytes (from the lines of a connection that has no byte road: about
# n, in whole lines); none at the end.
read_block <- function(input, n) {
  if (length(input$held)) {
    bytes <- input$held
    input$held <- raw()
    return(bytes)
  }
  if (!is.null(input$failure)) stop(input$failure)
  if (input$kind == "text") {
    bytes <- tryCatch(
      checked(text_bytes_call(withCallingHandlers(
        readChar(input$con, n, useBytes = TRUE),
        warning = function(w) if (grepl("embedded nul", conditionMessage(w))) stop_nul(input))),
        "read", input$name),
      error = function(e) if (no_byte_road(e)) NULL else stop(e))
    if (!is.null(bytes)) return(if (length(bytes)) charToRaw(bytes) else raw())
    input$kind <- "lines"
  }
  switch(input$kind,
    file = native_checked(.Call(ks_file_read, input$con, n), "read", input$name),
    binary = checked(readBin(input$con, "raw", n), "read", input$name),
    stream = repeat {
      bytes <- native_checked(.Call(ks_file_read, input$reader, n), "read", input$name)
      if (!is.null(bytes)) return(bytes)
      .Call(ks_stream_feed, input$reader,
            checked(readBin(input$con, "raw", 1048576L), "read", input$name))
    },
    lines = {
      # Lines of about 100 bytes, a guess that only sets the block's size. A
      # NUL, which R's line reader would cut the line at, is refused.
      lines <- checked(withCallingHandlers(
        readLines(input$con, n = max(1L, n %/% 100L), warn = TRUE),
        warning = function(w) {
          if (grepl("incomplete final line", conditionMessage(w))) invokeRestart("muffleWarning")
        }), "read", input$name)
      if (length(lines)) charToRaw(paste0(lines, "\n", collapse = "")) else raw()
    }
  )
}

# R's text reads cut a string at a NUL byte, which JSON refuses anyway: the
# input is refused as it stands rather than read cut.
stop_nul <- function(input) {
  stop_file_error(sprintf(paste("cannot read '%s': it holds a NUL byte, which R's text-mode reads",
                                "cut the text at; open it in binary mode (\"rb\"), or pass the path,",
                                "to have the JSON refused where it stands"), input$name),
                  input$name, "read_failed")
}

# The bytes a plain file holds, or NA when that cannot be told.
input_size <- function(input) {
  if (input$kind == "file") .Call(ks_file_size, input$con) else NA
}

read_all <- function(input) {
  # A plain file comes in one read of exactly its size, so that the block
  # is never cut (a copy) to what was read; a read after it finds the end,
  # or what a writer appended meanwhile. Anything else comes in chunks.
  size <- input_size(input)
  chunk <- if (!is.na(size) && size > 0) size else 1048576
  chunks <- list()
  repeat {
    bytes <- read_block(input, chunk)
    if (length(bytes) == 0L) break
    chunks[[length(chunks) + 1L]] <- bytes
    chunk <- 1048576
  }
  if (length(chunks) == 1L) chunks[[1L]] else unlist(chunks, use.names = FALSE)
}

# A UTF-8 byte order mark may start a file (RFC 8259 lets a reader ignore
# it); text given as a string never has one skipped.
bom <- as.raw(c(0xef, 0xbb, 0xbf))
skip_bom <- function(bytes) {
  if (length(bytes) >= 3L && identical(bytes[1:3], bom)) bytes[-(1:3)] else bytes
}

# Runs writer(put), where put(x) writes the bytes of a raw vector, or each
# string of a character vector and a newline.
#
# A path is compressed by its name's ending (.gz, .bz2, .xz) and written to a
# temporary file in the folder of the file it names (links followed), put on
# disk and renamed over it at the end, keeping the old file's permissions: a
# reader sees the old file or the new one, and any failure (a refused value
# included) leaves the old one and no temporary file. A FIFO or a device is
# written into as it is. A connection is written as it goes, and one that
# kestle opened is closed, with every failure reported.
write_output <- function(file, writer) {
  check_file(file)
  if (inherits(file, "connection")) {
    name <- connection_name(file)
    opened <- !isOpen(file)
    if (opened) {
      checked(open(file, "wb"), "open", name, "write")
      on.exit(if (opened) close(file))
    }
    text <- is_text_mode(file)
    writer(function(x) {
      # Forced first: producing x may fail (a refused value), and that
      # failure is not the connection's.
      force(x)
      bytes <- if (is.raw(x)) x else charToRaw(paste0(x, "\n", collapse = ""))
      if (!text) return(checked(writeBin(bytes, file), "write", name))
      s <- rawToChar(bytes)
      tryCatch(
        checked(text_bytes_call(writeChar(s, file, eos = NULL, useBytes = TRUE)), "write", name),
        error = function(e) {
          if (!no_byte_road(e)) stop(e)
          checked(writeLines(s, file, sep = "", useBytes = TRUE), "write", name)
        })
    })
    if (opened) {
      # Closed without a flush first: R's flush() drops a failure along
      # with the buffer, where close() reports it.
      opened <- FALSE
      close_checked(file, name)
    } else {
      flush(file)
    }
    return(invisible())
  }
  writer_handle <- native_checked(.Call(ks_file_create, path.expand(file)), "write", file)
  # Gives up the temporary file unless the commit below has renamed it.
  on.exit(.Call(ks_file_close, writer_handle))
  writer(function(x) {
    force(x)
    native_checked(.Call(ks_file_write, writer_handle, x), "write", file)
  })
  native_checked(.Call(ks_file_commit, writer_handle), "write", file)
  invisible()
}

# The size of the blocks a reader reads, on one thread and on many alike, so
# that a damaged stream hands on the same records before its error whatever
# the count (an internal option, which tests set to cross block edges).
read_block_bytes <- function() getOption("kestle.block_bytes", 1048576)
