# Where bytes come from and go to: a path (plain, gzip, bzip2 or xz when
# read) or a connection. Every failure to open, read, create, write or rename
# is a kestle_file_error that names the path as the caller gave it.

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

# R says why a file failed in the last clause of its warning; the rest of it
# names the file as R opened it, which may be a temporary name of ours.
system_reason <- function(cond) {
  sub(".*: ", "", conditionMessage(cond))
}

connection_name <- function(con) {
  summary(con)$description
}

# list(con, close, path, name): close says whether the connection is ours to
# close; path is the caller's path, or NA for a connection; name is what a
# file error names.
open_input <- function(file) {
  check_file(file)
  if (inherits(file, "connection")) {
    name <- connection_name(file)
    if (isOpen(file)) return(list(con = file, close = FALSE, path = NA_character_, name = name))
    fail <- function(cond) {
      stop_file_error(sprintf("cannot open '%s': %s", name, system_reason(cond)), name)
    }
    withCallingHandlers(open(file, "rb"), warning = fail, error = fail)
    return(list(con = file, close = TRUE, path = NA_character_, name = name))
  }
  path <- path.expand(file)
  if (dir.exists(path)) stop_file_error(sprintf("cannot read '%s': it is a directory", file), file)
  if (!file.exists(path)) stop_file_error(sprintf("cannot read '%s': no such file", file), file)
  # gzfile() reads plain files as they are and compressed ones decompressed.
  fail <- function(cond) {
    stop_file_error(sprintf("cannot read '%s': %s", file, system_reason(cond)), file)
  }
  con <- withCallingHandlers(gzfile(path, "rb"), warning = fail, error = fail)
  list(con = con, close = TRUE, path = file, name = file)
}

close_input <- function(input) {
  if (input$close) close(input$con)
}

read_block <- function(input, n) {
  fail <- function(cond) {
    stop_file_error(sprintf("cannot read '%s': %s", input$name, conditionMessage(cond)), input$name)
  }
  withCallingHandlers(readBin(input$con, "raw", n), warning = fail, error = fail)
}

read_all <- function(input) {
  # A plain file comes in one read of its size, without a copy; anything
  # else is gathered in chunks.
  size <- if (is.na(input$path)) NA else file.size(path.expand(input$path))
  chunk <- max(size + 1, 1048576, na.rm = TRUE)
  chunks <- list()
  repeat {
    bytes <- read_block(input, chunk)
    if (length(bytes) == 0L) break
    chunks[[length(chunks) + 1L]] <- bytes
  }
  if (length(chunks) == 1L) chunks[[1L]] else unlist(chunks, use.names = FALSE)
}

# A UTF-8 byte order mark may start a file (RFC 8259 lets a reader ignore
# it); text given as a string never has one skipped.
bom <- as.raw(c(0xef, 0xbb, 0xbf))
skip_bom <- function(bytes) {
  if (length(bytes) >= 3L && identical(bytes[1:3], bom)) bytes[-(1:3)] else bytes
}

# Runs writer(put), where put(lines) writes each string and a newline, or
# the bytes of a raw vector as they are. A path is written to a temporary
# file beside it, renamed over it at the end: a reader sees the old file or
# the new one, and a failure (a refused value included) leaves the old one
# and no temporary file. A connection is written as it goes.
write_output <- function(file, writer) {
  check_file(file)
  if (inherits(file, "connection")) {
    name <- connection_name(file)
    if (!isOpen(file)) {
      fail <- function(cond) {
        stop_file_error(sprintf("cannot open '%s': %s", name, system_reason(cond)), name)
      }
      withCallingHandlers(open(file, "wb"), warning = fail, error = fail)
      on.exit(close(file))
    }
    writer(line_writer(file, name))
    return(invisible())
  }
  path <- path.expand(file)
  folder <- dirname(path)
  if (!dir.exists(folder)) {
    stop_file_error(sprintf("cannot write '%s': its folder does not exist", file), file)
  }
  if (dir.exists(path)) stop_file_error(sprintf("cannot write '%s': it is a directory", file), file)
  tmp <- tempfile(".kestle-", tmpdir = folder)
  on.exit(unlink(tmp))
  fail <- function(cond) {
    stop_file_error(sprintf("cannot write '%s': %s", file, system_reason(cond)), file)
  }
  con <- withCallingHandlers(file(tmp, "wb"), warning = fail, error = fail)
  tryCatch(writer(line_writer(con, file)), finally = close(con))
  if (!suppressWarnings(file.rename(tmp, path))) {
    stop_file_error(sprintf("cannot write '%s': the new file could not replace it", file), file)
  }
  invisible()
}

line_writer <- function(con, name) {
  fail <- function(cond) {
    stop_file_error(sprintf("cannot write '%s': %s", name, system_reason(cond)), name)
  }
  function(lines) {
    # Forced first: producing the lines may fail (a refused value), and that
    # failure is not the file's.
    force(lines)
    # useBytes: the text is UTF-8 already and goes out as it is, whatever
    # encoding the connection would convert to.
    withCallingHandlers(
      if (is.raw(lines)) writeBin(lines, con) else writeLines(lines, con, useBytes = TRUE),
      warning = fail, error = fail
    )
  }
}
