# Where bytes come from and go to: a path (plain, gzip, bzip2 or xz) or a
# connection. Every failure to open, read, create, write, flush, close or
# rename is a kestle_file_error that names the path as the caller gave it.
# Paths go through the native file routines, which see every failure: R's own
# gzfile() returns what came before the damage of a truncated file, and a
# write through file() can fail at close with no more than a warning.

stop_file_error <- function(message, path) {
  stop(structure(
    class = c("kestle_file_error", "kestle_error", "error", "condition"),
    list(message = message, call = NULL, path = path)
  ))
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
# done to name.
checked <- function(expr, what, name) {
  fail <- function(cond) {
    stop_file_error(sprintf("cannot %s '%s': %s", what, name, system_reason(cond)), name)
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
    stop_file_error(sprintf("cannot write '%s': %s", name, system_reason(problem)), name)
  }
}

# A native routine's answer: a reason (a string) is a file error.
native_checked <- function(out, what, name) {
  if (is.character(out)) stop_file_error(sprintf("cannot %s '%s': %s", what, name, out), name)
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
# reader), or "binary", "text" (bytes through readChar) or "lines" for a
# connection; close says whether the connection is ours to close; path is
# the caller's path, or NA for a connection; name is what a file error names;
# held is what R holds of a connection's input, read before its device;
# in_handler says a caller's handler is running (see hand()).
open_input <- function(file) {
  check_file(file)
  if (inherits(file, "connection")) {
    name <- connection_name(file)
    close <- !isOpen(file)
    if (close) checked(open(file, "rb"), "open", name)
    kind <- if (is_text_mode(file)) "text" else "binary"
    input <- list2env(list(kind = kind, con = file, close = close, path = NA_character_,
                           name = name, held = raw(), in_handler = FALSE))
    if (kind == "text") take_held(input)
    return(input)
  }
  path <- path.expand(file)
  if (dir.exists(path)) stop_file_error(sprintf("cannot read '%s': it is a directory", file), file)
  # A link that leads nowhere is left for the system to name (a loop).
  link <- Sys.readlink(path)
  if (!file.exists(path) && (is.na(link) || !nzchar(link))) {
    stop_file_error(sprintf("cannot read '%s': no such file", file), file)
  }
  reader <- native_checked(.Call(ks_file_open, path), "read", file)
  list2env(list(kind = "file", con = reader, close = TRUE, path = file, name = file, held = raw(),
                in_handler = FALSE))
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
  if (input$kind != "file" || !is.na(input_size(input))) return(expr)
  withCallingHandlers(expr, kestle_parse_error = function(e) {
    if (input$in_handler) return()
    while (length(read_block(input, 1048576L)) > 0L) NULL
  })
}

# What R holds of a text-mode connection's input ahead of its device. Lines
# pushed back come first. A connection that has been read from (it stands
# past its start) may hold more: R reads a file in text mode through a
# buffer of its own, and decodes it from the encoding it was opened with,
# ahead of the lines the caller took. Bytes read from the device would skip
# all that, so such a connection is read on through R's own line reader, as
# the caller's reads were.
take_held <- function(input) {
  con <- input$con
  pushed <- pushBackLength(con)
  if (pushed > 0L) {
    lines <- checked(readLines(con, pushed), "read", input$name)
    input$held <- charToRaw(paste0(lines, "\n", collapse = ""))
  }
  # (A connection opened with an encoding says it cannot seek, yet tells
  # where it stands; one that cannot tell is no file R buffers.)
  at <- suppressWarnings(tryCatch(seek(con), error = function(e) 0))
  if (!is.na(at) && at > 0) input$kind <- "lines"
}

close_input <- function(input) {
  if (input$kind == "file") {
    .Call(ks_file_close, input$con)
  } else if (input$close) {
    close(input$con)
  }
}

# Up to n bytes (from the lines of a connection that has no byte road: about
# n, in whole lines); none at the end.
read_block <- function(input, n) {
  if (length(input$held)) {
    bytes <- input$held
    input$held <- raw()
    return(bytes)
  }
  if (input$kind == "text") {
    bytes <- tryCatch(
      checked(text_bytes_call(readChar(input$con, n, useBytes = TRUE)), "read", input$name),
      error = function(e) if (no_byte_road(e)) NULL else stop(e))
    if (!is.null(bytes)) return(if (length(bytes)) charToRaw(bytes) else raw())
    input$kind <- "lines"
  }
  switch(input$kind,
    file = native_checked(.Call(ks_file_read, input$con, n), "read", input$name),
    binary = checked(readBin(input$con, "raw", n), "read", input$name),
    lines = {
      # Lines of about 100 bytes, a guess that only sets the block's size.
      lines <- checked(readLines(input$con, n = max(1L, n %/% 100L), warn = FALSE),
                       "read", input$name)
      if (length(lines)) charToRaw(paste0(lines, "\n", collapse = "")) else raw()
    }
  )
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
      checked(open(file, "wb"), "open", name)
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
