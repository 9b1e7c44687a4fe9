to_json <- function(x) {
  .Call(ks_encode, x)
}

write_json <- function(x, path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop("`path` must be a single file path", call. = FALSE)
  }
  # Encoded first, so that a refused value never touches the file.
  text <- to_json(x)
  path <- path.expand(path)
  # Written beside the target and renamed over it: a reader sees the old file
  # or the new one, never a half-written one.
  tmp <- tempfile(".kestle-", tmpdir = dirname(path))
  on.exit(unlink(tmp))
  con <- file(tmp, "wb")
  writeBin(charToRaw(text), con)
  writeBin(as.raw(10L), con)
  close(con)
  if (!file.rename(tmp, path)) {
    stop(sprintf("cannot write '%s'", path), call. = FALSE)
  }
  invisible(path)
}
