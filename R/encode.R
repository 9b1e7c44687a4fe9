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
  cannot_write <- function(cond) {
    stop(sprintf("cannot write '%s': %s", path, conditionMessage(cond)), call. = FALSE)
  }
  withCallingHandlers({
    con <- file(tmp, "wb")
    tryCatch({
      writeBin(charToRaw(text), con)
      writeBin(as.raw(10L), con)
    }, finally = close(con))
    file.rename(tmp, path)
  }, warning = cannot_write, error = cannot_write)
  invisible(path)
}
