parse_json <- function(json) {
  .Call(ks_parse, json)
}

read_json <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop("`path` must be a single file path", call. = FALSE)
  }
  parse_json(read_bytes(path))
}

# gzfile() reads plain files as they are and gzip, bzip2 and xz files
# decompressed. Its failure to open is only a warning, followed by a bare
# "cannot open the connection"; the warning is the message that names the path.
read_bytes <- function(path) {
  con <- tryCatch(
    gzfile(path, "rb"),
    warning = function(w) stop(conditionMessage(w), call. = FALSE)
  )
  on.exit(close(con))
  # One read of the file's size covers a plain file without a copy; a
  # compressed one is gathered in chunks.
  chunk <- max(file.size(path), 65536, na.rm = TRUE)
  chunks <- list()
  repeat {
    bytes <- readBin(con, "raw", n = chunk)
    if (length(bytes) == 0L) break
    chunks[[length(chunks) + 1L]] <- bytes
  }
  if (length(chunks) == 1L) chunks[[1L]] else unlist(chunks, use.names = FALSE)
}
